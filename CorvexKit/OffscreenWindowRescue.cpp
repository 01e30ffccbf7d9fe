#include "CorvexKit/OffscreenWindowRescue.h"

#include <algorithm>

namespace OffscreenWindowRescue {
namespace {

// Overlap length of [a0, a0 + aLen) and [b0, b0 + bLen), in 64 bits, never below 0.
int64_t span(int32_t a0, int32_t aLen, int32_t b0, int32_t bLen) {
    const int64_t start = std::max<int64_t>(a0, b0);
    const int64_t end = std::min<int64_t>(int64_t(a0) + aLen, int64_t(b0) + bLen);
    return std::max<int64_t>(end - start, 0);
}

Span spans(const RescueWindow& w, const DisplayLayoutRect& d) {
    return {span(w.x, w.width, d.x, d.width), span(w.y, w.height, d.y, d.height)};
}

bool shownBySomeDisplay(const RescueWindow& w, const std::vector<DisplayLayoutRect>& displays, int32_t titleBarHeight,
                        int32_t minVisibleWidth) {
    const Span need = minimumVisibleSpan(w.width, w.height, titleBarHeight, minVisibleWidth);
    return std::any_of(displays.begin(), displays.end(), [&](const DisplayLayoutRect& d) {
        const Span s = spans(w, d);
        return s.width >= need.width && s.height >= need.height;
    });
}

}  // namespace

int64_t intersectionArea(const RescueWindow& window, const DisplayLayoutRect& display) {
    const Span s = spans(window, display);
    return s.width * s.height;
}

int64_t visibleArea(const RescueWindow& window, const std::vector<DisplayLayoutRect>& displays) {
    int64_t total = 0;
    for (const DisplayLayoutRect& d : displays) total += intersectionArea(window, d);
    return total;
}

Span maxIntersectionSpan(const RescueWindow& window, const std::vector<DisplayLayoutRect>& displays) {
    Span best;
    for (const DisplayLayoutRect& d : displays) {
        const Span s = spans(window, d);
        best.width = std::max(best.width, s.width);
        best.height = std::max(best.height, s.height);
    }
    return best;
}

Span minimumVisibleSpan(int32_t windowWidth, int32_t windowHeight, int32_t titleBarHeight, int32_t minVisibleWidth) {
    return {std::min<int64_t>(std::max(minVisibleWidth, 0), std::max(windowWidth, 0)),
            std::min<int64_t>(std::max(titleBarHeight, 0), std::max(windowHeight, 0))};
}

bool needsRescue(const RescueWindow& window, const std::vector<DisplayLayoutRect>& physicalDisplays,
                 int32_t titleBarHeight, int32_t minVisibleWidth) {
    if (window.width < 1 || window.height < 1) return false;
    return !shownBySomeDisplay(window, physicalDisplays, titleBarHeight, minVisibleWidth);
}

std::vector<RescuePlacement> placements(const std::vector<RescueWindow>& windows,
                                        const std::vector<DisplayLayoutRect>& physicalDisplays,
                                        const DisplayLayoutRect& target, int32_t cascadeStep,
                                        int32_t titleBarHeight, int32_t minVisibleWidth) {
    std::vector<RescuePlacement> out;
    if (target.width <= 0 || target.height <= 0 || windows.empty()) return out;
    // 64-bit offsets: a cascade step near the end of the 32-bit range must not overflow.
    int64_t offset = 0;
    const int64_t limit = std::min(target.width, target.height) / 2;
    for (const RescueWindow& w : windows) {
        if (w.width <= 0 || w.height <= 0) continue;
        if (shownBySomeDisplay(w, physicalDisplays, titleBarHeight, minVisibleWidth)) continue;
        const int32_t newW = std::min(w.width, target.width);
        const int32_t newH = std::min(w.height, target.height);
        const int64_t x = int64_t(target.x) + std::max<int64_t>(std::min<int64_t>(offset, target.width - newW), 0);
        const int64_t y = int64_t(target.y) + std::max<int64_t>(std::min<int64_t>(offset, target.height - newH), 0);
        out.push_back({w.id, int32_t(x), int32_t(y), newW, newH, w.width > target.width || w.height > target.height});
        offset += cascadeStep;
        if (offset > limit) offset = 0;
    }
    return out;
}

std::vector<RescuePlacement> placementsInside(const std::vector<RescueWindow>& windows, const DisplayLayoutRect& area,
                                              const std::vector<DisplayLayoutRect>& otherDisplays) {
    std::vector<RescuePlacement> out;
    if (area.width <= 0 || area.height <= 0) return out;
    std::vector<DisplayLayoutRect> shown = otherDisplays;
    shown.push_back(area);
    for (const RescueWindow& w : windows) {
        if (w.width <= 0 || w.height <= 0 || intersectionArea(w, area) == 0) continue;
        if (visibleArea(w, shown) >= w.area()) continue;  // nothing of it lies beyond every display
        const int32_t newW = std::min(w.width, area.width);
        const int32_t newH = std::min(w.height, area.height);
        // 64-bit: edges near the end of the 32-bit range must not overflow.
        const int64_t x = std::clamp<int64_t>(w.x, area.x, int64_t(area.x) + area.width - newW);
        const int64_t y = std::clamp<int64_t>(w.y, area.y, int64_t(area.y) + area.height - newH);
        if (x == w.x && y == w.y && newW == w.width && newH == w.height) continue;
        out.push_back({w.id, int32_t(x), int32_t(y), newW, newH, newW < w.width || newH < w.height});
    }
    return out;
}

}  // namespace OffscreenWindowRescue
