#pragma once
// What the host tells the viewer about its desktop while a session runs: the front application,
// the pointer position and the pointer shape. Plain values, any thread.

#include <optional>
#include <string>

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
