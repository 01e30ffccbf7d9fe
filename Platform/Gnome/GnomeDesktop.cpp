#include "Platform/Gnome/GnomeDesktop.h"

#include <cstdlib>

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

GnomeDesktop GnomeDesktop::fromEnvironment() {
    GnomeDesktop desktop;
    const std::string remote = environment("PIPEWIRE_REMOTE");
    if (!remote.empty() && remote.front() == '/') desktop.pipewireSocket = remote;
    return desktop;
}

GnomeDesktop GnomeDesktop::at(const std::string& busAddress, const std::string& runtimeFolder) {
    GnomeDesktop desktop;
    desktop.busAddress = busAddress;
    desktop.pipewireSocket = runtimeFolder + "/pipewire-0";
    desktop.waylandSocket = runtimeFolder + "/wayland-0";
    return desktop;
}

std::string GnomeDesktop::resolvedPipewireSocket() const {
    if (!pipewireSocket.empty()) return pipewireSocket;
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    const std::string remote = environment("PIPEWIRE_REMOTE");
    return runtime + "/" + (remote.empty() ? "pipewire-0" : remote);
}

std::string GnomeDesktop::resolvedWaylandSocket() const {
    if (!waylandSocket.empty()) return waylandSocket;
    const std::string display = environment("WAYLAND_DISPLAY");
    if (!display.empty() && display.front() == '/') return display;
    return environment("XDG_RUNTIME_DIR") + "/" + (display.empty() ? "wayland-0" : display);
}
