#pragma once
// The size hints a top-level window gives the window manager (ICCCM WM_NORMAL_HINTS), for what the
// toolkit does not set itself: the aspect range that keeps a window at one shape while the user drags
// its edges. Also whether a pointer button is held anywhere on the server, which is how a window
// tells that the manager's resize drag has ended (the manager holds the pointer during the drag, so
// the window sees none of its button events).
//
// Calls go through the toolkit's own Xlib connection, so they are ordered with the toolkit's own
// requests: a hint written here lands after the toolkit's last rewrite of the property. Call from the
// toolkit's thread.

#include <cstdint>
#include <optional>

struct _XDisplay;

namespace WindowSizeHints {

using WindowID = uint64_t;

struct NormalHints {
    std::optional<int> minWidth, minHeight;  // none: the field is not set
    std::optional<double> minAspect, maxAspect;  // width ÷ height
};

// An aspect (width ÷ height) as X states it, a fraction of two positive integers: none for a ratio
// that is not a positive finite number. A ratio beyond the longest picture side to one (a picture a
// single pixel high) is held at that bound, so neither integer overflows whatever a peer declared.
struct AspectFraction {
    int numerator = 0;
    int denominator = 0;
    bool operator==(const AspectFraction&) const = default;
};
std::optional<AspectFraction> aspectFraction(double ratio);

// Sets the window's aspect range to exactly `aspect` (width ÷ height), or removes the range with none,
// keeping every other field of the property. Writes only when the range changes. False when the
// window is gone or the property cannot be written.
bool setAspect(_XDisplay* display, WindowID window, std::optional<double> aspect);

// The window's WM_NORMAL_HINTS as the server holds them; none when the window has no such property.
std::optional<NormalHints> read(_XDisplay* display, WindowID window);

// Whether any of the pointer's buttons is down, wherever the pointer is and whoever holds it.
bool pointerButtonDown(_XDisplay* display);

}  // namespace WindowSizeHints
