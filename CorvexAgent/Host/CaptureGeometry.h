#pragma once
// The display geometry a host session compares when it decides whether capture follows the screen.
// A plain value, copied between the session and the display side.

#include <cstdint>
#include <optional>

// The display a capture is configured for: its id, its size in points and its mode in pixels.
struct CaptureGeometry {
    uint32_t id = 0;
    double width = 0;
    double height = 0;
    std::optional<int64_t> pixelWidth;
    std::optional<int64_t> pixelHeight;
    bool operator==(const CaptureGeometry&) const = default;
};
