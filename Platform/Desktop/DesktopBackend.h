#pragma once
// Which desktop the host serves, chosen once at start: a GNOME Wayland session, where capture, input,
// displays and the clipboard go through the compositor's remote-desktop, screen-cast and
// display-config services on the session bus; an X display, where they go through the X server; or
// neither, where the host has nothing to show. A GNOME Wayland session usually has an X display too
// (its X compatibility layer, which sees only X clients): the compositor's services win there.
// The windows of this program run on the X display in every case.
//
// choose() is the decision over plain facts; DesktopBackendProbe (Platform/Desktop) gathers them from
// the process's environment and session bus.

#include <functional>
#include <string>

enum class DesktopBackend { none, x11, gnome };

struct DesktopSessionFacts {
    std::string waylandDisplay;  // $WAYLAND_DISPLAY
    std::string x11Display;      // $DISPLAY
    // Whether the session bus carries the compositor's remote-desktop, screen-cast and display-config
    // services. Asked only in a Wayland session (it talks to the bus).
    std::function<bool()> compositorServices;
};

namespace DesktopBackends {

DesktopBackend choose(const DesktopSessionFacts& facts);
// For the log and the This computer page: "GNOME Wayland", "X11", "none".
const char* name(DesktopBackend backend);

}  // namespace DesktopBackends
