#include "Platform/X11/XTestDevices.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>

bool XTestDevices::isXTestDeviceName(const std::string& name) {
    return name.find("XTEST pointer") != std::string::npos || name.find("XTEST keyboard") != std::string::npos;
}

std::optional<XTestDevices> XTestDevices::query(_XDisplay* display) {
    int opcode = 0, event = 0, error = 0;
    if (!display || !XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
    int major = 2, minor = 0;
    if (XIQueryVersion(display, &major, &minor) != Success) return std::nullopt;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    if (!devices) return std::nullopt;
    XTestDevices result;
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo& device = devices[i];
        bool slave = device.use == XISlavePointer || device.use == XISlaveKeyboard;
        if (slave && device.name && isXTestDeviceName(device.name)) result.ids_.push_back(device.deviceid);
    }
    XIFreeDeviceInfo(devices);
    std::sort(result.ids_.begin(), result.ids_.end());
    return result;
}

std::optional<XTestDevices> XTestDevices::query(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) return std::nullopt;
    auto result = query(display);
    XCloseDisplay(display);
    return result;
}

bool XTestDevices::isInjected(int sourceID) const {
    return std::binary_search(ids_.begin(), ids_.end(), sourceID);
}
