#include "Platform/Desktop/DesktopBackend.h"

namespace DesktopBackends {

DesktopBackend choose(const DesktopSessionFacts& facts) {
    if (!facts.waylandDisplay.empty() && facts.compositorServices && facts.compositorServices()) {
        return DesktopBackend::gnome;
    }
    if (!facts.x11Display.empty()) return DesktopBackend::x11;
    return DesktopBackend::none;
}

const char* name(DesktopBackend backend) {
    switch (backend) {
        case DesktopBackend::gnome: return "GNOME Wayland";
        case DesktopBackend::x11: return "X11";
        case DesktopBackend::none: break;
    }
    return "none";
}

}  // namespace DesktopBackends
