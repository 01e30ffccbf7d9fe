#include "Platform/X11/DesktopReadiness.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

namespace DesktopReadiness {

void probe(HostReadiness& readiness, const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    readiness.displayReachable = display != nullptr;
    if (display == nullptr) {
        readiness.sharedMemory = readiness.damage = readiness.randr = readiness.xtest = false;
        return;
    }
    int major = 0, minor = 0, eventBase = 0, errorBase = 0;
    Bool pixmaps = False;
    readiness.sharedMemory = XShmQueryVersion(display, &major, &minor, &pixmaps) == True;
    readiness.damage = XDamageQueryExtension(display, &eventBase, &errorBase) == True;
    readiness.randr = XRRQueryExtension(display, &eventBase, &errorBase) == True;
    readiness.xtest = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) == True;
    XCloseDisplay(display);
}

}  // namespace DesktopReadiness
