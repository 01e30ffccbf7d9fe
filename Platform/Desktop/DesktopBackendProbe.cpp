#include "Platform/Desktop/DesktopBackendProbe.h"

#include "Platform/Core/Log.h"
#include "Platform/Gnome/GnomeBus.h"
#include "Platform/X11/DesktopReadiness.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace DesktopBackendProbe {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

DesktopBackend probeOnce() {
    DesktopSessionFacts facts = sessionFacts();
    const DesktopBackend backend = DesktopBackends::choose(facts);
    switch (backend) {
        case DesktopBackend::gnome:
            Log::info("Desktop", "desktop backend: GNOME Wayland (the compositor's remote-desktop, screen-cast and "
                                 "display-config services on the session bus; frames over PipeWire)");
            break;
        case DesktopBackend::x11:
            if (!facts.waylandDisplay.empty()) {
                Log::notice("Desktop", "desktop backend: X11 on " + facts.x11Display +
                                           ": this Wayland session has no GNOME remote-desktop services, and its X "
                                           "display shows X programs only");
            } else {
                Log::info("Desktop", "desktop backend: X11 on " + facts.x11Display);
            }
            break;
        case DesktopBackend::none:
            Log::error("Desktop", "no desktop backend: neither a GNOME Wayland session nor an X display");
            break;
    }
    return backend;
}

}  // namespace

DesktopBackend current() {
    static const DesktopBackend chosen = probeOnce();
    return chosen;
}

DesktopSessionFacts sessionFacts() {
    DesktopSessionFacts facts;
    facts.waylandDisplay = environment("WAYLAND_DISPLAY");
    facts.x11Display = environment("DISPLAY");
    facts.compositorServices = [] { return compositorServices(GnomeDesktop::fromEnvironment()).all(); };
    return facts;
}

CompositorServices compositorServices(const GnomeDesktop& desktop) {
    CompositorServices found;
    std::string error;
    auto bus = GnomeBus::connect(desktop.busAddress, &error);
    if (!bus) return found;
    found.busReachable = true;
    found.remoteDesktop = bus->hasOwner("org.gnome.Mutter.RemoteDesktop");
    found.screenCast = bus->hasOwner("org.gnome.Mutter.ScreenCast");
    found.displayConfig = bus->hasOwner("org.gnome.Mutter.DisplayConfig");
    return found;
}

bool pipewireReachable(const GnomeDesktop& desktop) {
    const std::string path = desktop.resolvedPipewireSocket();
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

void probeReadiness(HostReadiness& readiness) {
    readiness.backend = current();
    if (readiness.backend != DesktopBackend::gnome) {
        DesktopReadiness::probe(readiness);
        return;
    }
    const GnomeDesktop desktop = GnomeDesktop::fromEnvironment();
    const CompositorServices services = compositorServices(desktop);
    readiness.remoteDesktop = services.remoteDesktop;
    readiness.screenCast = services.screenCast;
    readiness.displayConfig = services.displayConfig;
    readiness.pipewire = pipewireReachable(desktop);
}

}  // namespace DesktopBackendProbe
