#pragma once
// The display geometry a host session compares when it decides whether capture follows the screen.
// A plain value, copied between the session and the display side.

#include <cstdint>
#include <optional>

// The display a capture is configured for: its id, its size in points, its mode in pixels, and where
// it sits in the root window. A capture stream reads a fixed region of the root window, so a display
// that only moved (the physical outputs switched off beside it) needs a new stream too.
struct CaptureGeometry {
    uint32_t id = 0;
    double width = 0;
    double height = 0;
    std::optional<int64_t> pixelWidth;
    std::optional<int64_t> pixelHeight;
    int64_t rootX = 0;
    int64_t rootY = 0;
    bool operator==(const CaptureGeometry&) const = default;
};
