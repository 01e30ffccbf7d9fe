#pragma once
// Where to put application windows left stranded when the host's virtual display goes away: a
// window that no physical display shows enough of (its title bar height and some width) is moved,
// and shrunk if needed, into the target area in a cascade. The display side collects the windows
// (EWMH) and applies the placements. Pure; callable from any thread.

#include "CorvexKit/DisplayLayoutRect.h"

#include <cstdint>
#include <string>
#include <vector>

struct RescueWindow {
    std::string id;  // the caller's window identifier, passed through
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    int32_t maxX() const { return wrappingAdd(x, width); }
    int32_t maxY() const { return wrappingAdd(y, height); }
    int64_t area() const { return int64_t(width > 0 ? width : 0) * int64_t(height > 0 ? height : 0); }

    bool operator==(const RescueWindow&) const = default;
};

struct RescuePlacement {
    std::string id;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool resized = false;  // smaller than the window in at least one direction

    bool operator==(const RescuePlacement&) const = default;
};

namespace OffscreenWindowRescue {

inline constexpr int32_t defaultTitleBarHeight = 28;
inline constexpr int32_t defaultCascadeStep = 24;
inline constexpr int32_t defaultMinVisibleWidth = 80;

struct Span {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const Span&) const = default;
};

int64_t intersectionArea(const RescueWindow& window, const DisplayLayoutRect& display);
// Sum over the displays (overlapping displays count twice).
int64_t visibleArea(const RescueWindow& window, const std::vector<DisplayLayoutRect>& displays);
// Largest horizontal and vertical overlap with any single display, each taken independently.
Span maxIntersectionSpan(const RescueWindow& window, const std::vector<DisplayLayoutRect>& displays);
// How much of a window must show: (min(minVisibleWidth, width), min(titleBarHeight, height)).
Span minimumVisibleSpan(int32_t windowWidth, int32_t windowHeight, int32_t titleBarHeight, int32_t minVisibleWidth);
// True when no single display shows enough of the window (also with no displays at all). A window
// with an empty side never needs rescue.
bool needsRescue(const RescueWindow& window, const std::vector<DisplayLayoutRect>& physicalDisplays,
                 int32_t titleBarHeight = defaultTitleBarHeight, int32_t minVisibleWidth = defaultMinVisibleWidth);
// New frames, in window order, for the windows that need rescue, cascading from the target's
// top-left corner and fitted into it.
std::vector<RescuePlacement> placements(const std::vector<RescueWindow>& windows,
                                        const std::vector<DisplayLayoutRect>& physicalDisplays,
                                        const DisplayLayoutRect& targetVisible,
                                        int32_t cascadeStep = defaultCascadeStep,
                                        int32_t titleBarHeight = defaultTitleBarHeight,
                                        int32_t minVisibleWidth = defaultMinVisibleWidth);

// New frames, in window order, for the windows on `area` (the host's virtual display) that reach past
// its edges into space no display shows (`otherDisplays`: the rest of the active ones): each is moved,
// and shrunk where it is larger, to lie wholly inside `area`, as near to where it was as it fits.
// Windows that do not overlap `area`, or whose every part some display shows, are left alone.
std::vector<RescuePlacement> placementsInside(const std::vector<RescueWindow>& windows, const DisplayLayoutRect& area,
                                              const std::vector<DisplayLayoutRect>& otherDisplays);

}  // namespace OffscreenWindowRescue
