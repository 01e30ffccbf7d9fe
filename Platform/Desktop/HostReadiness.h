#pragma once
// What this desktop offers the host, as last probed. On an X display, screen capture needs the X
// server reachable with the MIT-SHM, DAMAGE and RandR extensions, and input control needs XTEST. In a
// GNOME Wayland session, screen capture needs the compositor's screen-cast and display-config services
// and PipeWire, and input control its remote-desktop service. Sound capture needs a sound server that
// speaks the PulseAudio protocol (PulseAudio itself or PipeWire's pipewire-pulse). Being found by nearby
// computers (and finding them) needs the Avahi daemon on the system bus.
// The desktop part is probed by DesktopBackendProbe (Platform/Desktop, which asks DesktopReadiness in
// Platform/X11 for an X display), the sound part by soundServerReachable (Platform/Media), the
// discovery part by ServiceAdvertiser::daemonReachable (Platform/Net).
// Plain data, any thread.

#include "Platform/Desktop/DesktopBackend.h"

struct HostReadiness {
    DesktopBackend backend = DesktopBackend::x11;
    // X11
    bool displayReachable = true;
    bool sharedMemory = true;  // MIT-SHM
    bool damage = true;        // DAMAGE
    bool randr = true;         // RandR
    bool xtest = true;         // XTEST
    // GNOME Wayland
    bool remoteDesktop = true;  // org.gnome.Mutter.RemoteDesktop
    bool screenCast = true;     // org.gnome.Mutter.ScreenCast
    bool displayConfig = true;  // org.gnome.Mutter.DisplayConfig
    bool pipewire = true;       // the PipeWire socket answers
    bool soundServer = true;
    bool discoveryDaemon = true;  // avahi-daemon answers
    // A local Esc watch can run on this desktop: without it the screens are never blanked.
    bool localEscapeWatch = true;

    bool screenCapture() const {
        if (backend == DesktopBackend::gnome) return screenCast && displayConfig && pipewire;
        return displayReachable && sharedMemory && damage && randr;
    }
    bool inputControl() const {
        if (backend == DesktopBackend::gnome) return remoteDesktop;
        return displayReachable && xtest;
    }
    bool soundCapture() const { return soundServer; }
    // Nearby computers can find this one (typed-in addresses work without it).
    bool discovery() const { return discoveryDaemon; }
    // Another device can see and control this computer (sound is not needed for that).
    bool controllable() const { return screenCapture() && inputControl(); }
    bool complete() const { return controllable() && soundCapture() && discovery(); }

    bool operator==(const HostReadiness&) const = default;
};
