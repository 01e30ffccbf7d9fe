#pragma once
// What the host tells the viewer about its desktop while a session runs: the front application,
// the pointer position and the pointer shape. Plain values, any thread.

#include <optional>
#include <string>
#include <string_view>

struct FrontApp {
    std::string name;  // empty when the system gives none; the key is always written
    std::string bundleID;
};

// Pointer position as fractions of the captured display (0 left/top, 1 right/bottom).
struct CursorPos {
    double x = 0;
    double y = 0;
    std::optional<double> ts;  // this host leaves it out
};

// The pointer shape by name: "arrow", "iBeam", "pointingHand", "openHand", "resizeLeftRight",
// "resizeUpDown", "crosshair". Any other name decodes; receivers show the arrow for it.
struct CursorShapeMsg {
    std::string shape;
};

// Something the host could not do with the viewer's input, said once per session to a viewer that
// offered `featureKey` in its hello (other viewers never receive it). Any other kind decodes;
// receivers ignore it, so a newer host may add kinds.
struct HostNotice {
    static constexpr std::string_view featureKey = "hostNotice1";
    // Typed characters the host's keyboard layout lacks were left out.
    static constexpr std::string_view textLeftOut = "textLeftOut";
    // A system gesture had no action on the host's desktop, so it did nothing.
    static constexpr std::string_view gestureUnbound = "gestureUnbound";
    // A system shortcut (lock the screen, search, switch applications) had no action on the host's
    // desktop, so it did nothing.
    static constexpr std::string_view shortcutUnbound = "shortcutUnbound";

    std::string kind;
    friend bool operator==(const HostNotice&, const HostNotice&) = default;
};
