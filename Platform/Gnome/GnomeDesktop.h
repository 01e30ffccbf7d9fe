#pragma once
// Where a GNOME Wayland desktop's services are reached: the session bus the compositor publishes its
// remote-desktop, screen-cast and display-config interfaces on, the PipeWire socket its screen-cast
// frames arrive through, and the compositor's own Wayland socket. `fromEnvironment` reads the
// session's own ($DBUS_SESSION_BUS_ADDRESS, $PIPEWIRE_REMOTE, $WAYLAND_DISPLAY / $XDG_RUNTIME_DIR);
// tests name a private desktop explicitly.

#include <string>

struct GnomeDesktop {
    std::string busAddress;      // D-Bus address; empty: the session bus
    std::string pipewireSocket;  // path of the PipeWire socket; empty: $XDG_RUNTIME_DIR/pipewire-0
    std::string waylandSocket;   // path of the Wayland socket; empty: $WAYLAND_DISPLAY in $XDG_RUNTIME_DIR

    static GnomeDesktop fromEnvironment();
    // A desktop whose runtime folder (holding "pipewire-0") and bus address are given.
    static GnomeDesktop at(const std::string& busAddress, const std::string& runtimeFolder);
    std::string resolvedPipewireSocket() const;
    std::string resolvedWaylandSocket() const;
};
