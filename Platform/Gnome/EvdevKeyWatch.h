#pragma once
// The local Esc watch where there is no X server to ask (a GNOME Wayland session): reads the kernel's
// keyboard devices (/dev/input/event*) without grabbing them, so the compositor and its clients still
// get every key. Only devices that report the Escape key and stand for a keyboard of this computer are
// read; what the host injects for a viewer never passes through them (see isLocalKeyboard).
// Reading them needs read access to the device nodes (on most systems: membership of the "input"
// group); where none can be read there is no watch, and the host must then not switch its screens
// off or cover them.
//
// Threads: a reader thread of its own polls the devices; events and the loss of the last device are
// delivered on the queue given at start. isEscapeDown may be called from any thread. Destroying the
// watch stops the reader and closes the devices.

#include "Platform/Desktop/LocalKeyWatch.h"

#include <cstdint>
#include <string>
#include <vector>

namespace EvdevKeyWatch {

inline constexpr const char* kInputFolder = "/dev/input";

// What decides whether a device counts as a local keyboard.
struct DeviceIdentity {
    std::string name;
    uint16_t bus = 0;             // BUS_USB, BUS_I8042, BUS_BLUETOOTH, BUS_VIRTUAL, ...
    std::string sysfsPath;        // the device's resolved folder under /sys/devices
    bool reportsEscape = false;   // its key bits include KEY_ESC
};

// A keyboard of this computer: it reports Escape, and it is no device a program made through uinput.
// Every program that injects keys into the kernel (input remappers, automation tools, remote-desktop
// programs that type through the kernel) does so through uinput, whose devices live directly under
// /sys/devices/virtual/input and often say BUS_VIRTUAL. The compositor's own remote-desktop input (what
// our host sends on a GNOME desktop) never reaches /dev/input at all: it is fed into the compositor's
// seat directly. Bluetooth keyboards are HID devices BlueZ drives through uhid (under
// /sys/devices/virtual/misc/uhid) and count: a person at this computer types on them.
bool isLocalKeyboard(const DeviceIdentity& device);

// Whether start() would find a local keyboard it can read under `folder` now.
bool keyboardReadable(const std::string& folder = kInputFolder);

// Reads every local keyboard under `folder`. nullptr when none can be opened and read (no folder, no
// permission, no keyboard). `onLost` runs once when the last watched device goes (unplugged, or its
// node revoked); no event follows it.
std::unique_ptr<LocalKeyWatch> start(DispatchQueuePtr queue, std::function<void(const LocalKeyWatch::Event&)> onEscape,
                                     std::function<void()> onLost, const std::string& folder = kInputFolder);

// Reads the given descriptors, which deliver struct input_event records (taken over: closed by the
// watch). nullptr for an empty list. What start() runs on, and what tests feed through pipes.
std::unique_ptr<LocalKeyWatch> watch(DispatchQueuePtr queue, std::vector<int> descriptors,
                                     std::function<void(const LocalKeyWatch::Event&)> onEscape,
                                     std::function<void()> onLost);

}  // namespace EvdevKeyWatch
