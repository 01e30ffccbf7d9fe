#pragma once
// What this desktop offers the host, as last probed: screen capture needs the X server reachable with
// the MIT-SHM, DAMAGE and RandR extensions, input control needs XTEST, and sound capture a sound
// server that speaks the PulseAudio protocol (PulseAudio itself or PipeWire's pipewire-pulse).
// The X part is probed by DesktopReadiness (Platform/X11), the sound part by soundServerReachable
// (Platform/Media). Plain data, any thread.

struct HostReadiness {
    bool displayReachable = true;
    bool sharedMemory = true;  // MIT-SHM
    bool damage = true;        // DAMAGE
    bool randr = true;         // RandR
    bool xtest = true;         // XTEST
    bool soundServer = true;

    bool screenCapture() const { return displayReachable && sharedMemory && damage && randr; }
    bool inputControl() const { return displayReachable && xtest; }
    bool soundCapture() const { return soundServer; }
    // Another device can see and control this computer (sound is not needed for that).
    bool controllable() const { return screenCapture() && inputControl(); }
    bool complete() const { return controllable() && soundCapture(); }

    bool operator==(const HostReadiness&) const = default;
};
