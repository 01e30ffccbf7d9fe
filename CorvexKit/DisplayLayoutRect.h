#pragma once
// One display's place in an arrangement, in global display coordinates (X screen pixels here).
// A plain value: the display side builds these from the current outputs, the layout maths turns
// them into the arrangement to apply, and the session record file stores them.

#include <cstdint>
#include <string>
#include <vector>

// 32-bit wrap-around arithmetic, as every peer computes edges. Done in unsigned so that an overflow
// wraps instead of being undefined.
inline int32_t wrappingAdd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t wrappingSub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

struct DisplayLayoutRect {
    std::string identity;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool isMain = false;

    int32_t maxX() const { return wrappingAdd(x, width); }
    int32_t maxY() const { return wrappingAdd(y, height); }

    // Strict overlap: rectangles that only touch along an edge do not intersect.
    bool intersects(const DisplayLayoutRect& other) const {
        return x < other.maxX() && other.x < maxX() && y < other.maxY() && other.y < maxY();
    }

    DisplayLayoutRect offsetBy(int32_t dx, int32_t dy) const {
        DisplayLayoutRect moved = *this;
        moved.x = wrappingAdd(x, dx);
        moved.y = wrappingAdd(y, dy);
        return moved;
    }

    bool operator==(const DisplayLayoutRect&) const = default;
};

// An ordered list, one rectangle per active display.
using DisplayArrangement = std::vector<DisplayLayoutRect>;
