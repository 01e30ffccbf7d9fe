#pragma once
// The desktop backend of this process: the facts of the session it runs in (the environment, and the
// compositor's services on the session bus) put to DesktopBackends::choose once, and what the host
// needs from the chosen desktop for the readiness page. Any thread.

#include "Platform/Desktop/DesktopBackend.h"
#include "Platform/Desktop/HostReadiness.h"
#include "Platform/Gnome/GnomeDesktop.h"

namespace DesktopBackendProbe {

// The process's choice, made on first use from its environment and logged with the reason; the same
// answer for the life of the process.
DesktopBackend current();
// This session's facts: $WAYLAND_DISPLAY, $DISPLAY, and the bus check below on the session bus.
DesktopSessionFacts sessionFacts();

// Which of the compositor's remote-desktop, screen-cast and display-config services have an owner on
// the desktop's bus (all false when it cannot be reached).
struct CompositorServices {
    bool busReachable = false;
    bool remoteDesktop = false;
    bool screenCast = false;
    bool displayConfig = false;
    bool all() const { return remoteDesktop && screenCast && displayConfig; }
};
CompositorServices compositorServices(const GnomeDesktop& desktop);
// The desktop's PipeWire socket accepts a connection.
bool pipewireReachable(const GnomeDesktop& desktop);

// The desktop fields of `readiness` for the current backend (the sound field is left as it was).
void probeReadiness(HostReadiness& readiness);

}  // namespace DesktopBackendProbe
