#include "CorvexKit/SessionWindowFit.h"

#include <algorithm>
#include <cmath>

using namespace SessionWindowFitConstants;

SessionWindowFitBounds SessionWindowFitBounds::forScreen(double nativeWidth, double nativeHeight) {
    if (!(nativeWidth > 0) || !(nativeHeight > 0)) return standard();
    const double shortSide = std::min(nativeWidth, nativeHeight);
    const double longSide = std::max(nativeWidth, nativeHeight);
    return {std::min(minFollowAspect, shortSide / longSide), std::max(maxFollowAspect, longSide / shortSide)};
}

namespace SessionWindowFitPolicy {

bool applies(bool isPad, bool isDuoLayout) { return isPad && !isDuoLayout; }

bool isInFollowRange(double width, double height, const SessionWindowFitBounds& bounds) {
    if (!(width > 0) || !(height > 0) || width < minFollowWidth) return false;
    const double aspect = width / height;
    return aspect >= bounds.minAspect - boundTolerance && aspect <= bounds.maxAspect + boundTolerance;
}

SessionWindowFitMode initialMode(double width, double height, const SessionWindowFitBounds& bounds) {
    return isInFollowRange(width, height, bounds) ? SessionWindowFitMode::following
                                                  : SessionWindowFitMode::holdingLastSize;
}

SessionWindowFitMode nextMode(SessionWindowFitMode current, double width, double height,
                              const SessionWindowFitBounds& bounds) {
    if (!(width > 0) || !(height > 0)) return current;
    const double aspect = width / height;
    if (current == SessionWindowFitMode::following) {
        const bool leave = aspect < bounds.minAspect - aspectHysteresis || width < minFollowWidth - widthHysteresis ||
                           aspect > bounds.maxAspect + aspectHysteresis;
        return leave ? SessionWindowFitMode::holdingLastSize : current;
    }
    return isInFollowRange(width, height, bounds) ? SessionWindowFitMode::following : current;
}

FitSize followSize(double width, double height, const SessionWindowFitBounds& bounds) {
    if (!(width > 0) || !(height > 0)) return {width, height};
    width = std::max(width, minFollowWidth);
    const double aspect = width / height;
    if (aspect < bounds.minAspect)
        width = bounds.minAspect * height;
    else if (aspect > bounds.maxAspect)
        height = width / bounds.maxAspect;
    return {width, height};
}

std::optional<FitSize> requestWindowSize(SessionWindowFitMode mode, double width, double height,
                                         const SessionWindowFitBounds& bounds) {
    if (mode == SessionWindowFitMode::holdingLastSize) return std::nullopt;
    return followSize(width, height, bounds);
}

std::optional<FitSize> rebuildSize(SessionWindowFitMode mode, double width, double height, double remoteAspect,
                                   const SessionWindowFitBounds& bounds) {
    if (mode != SessionWindowFitMode::following || !(width > 0) || !(height > 0)) return std::nullopt;
    const FitSize size = followSize(width, height, bounds);
    if (remoteAspect > 0 && std::fabs(remoteAspect - canonicalAspect(size.width, size.height)) > aspectHysteresis)
        return size;
    return std::nullopt;
}

double canonicalAspect(double width, double height) {
    return width > 0 && height > 0 ? width / height : maxFollowAspect;
}

}  // namespace SessionWindowFitPolicy

namespace LetterboxGeometry {

FitRect aspectFitRect(double contentAspect, const FitRect& rect) {
    if (!(rect.width > 0) || !(rect.height > 0) || !(contentAspect > 0)) return rect;
    if (contentAspect > rect.width / rect.height) {
        const double height = rect.width / contentAspect;
        return {rect.x, rect.y + (rect.height - height) / 2, rect.width, height};
    }
    const double width = contentAspect * rect.height;
    return {rect.x + (rect.width - width) / 2, rect.y, width, rect.height};
}

FitRect zoomed(const FitRect& rect, const FitRect& bounds, double scale, double offsetX, double offsetY) {
    if (!(scale > 1)) return rect;
    const double cx = bounds.midX(), cy = bounds.midY();
    return {(rect.x - cx) * scale + cx + offsetX, (rect.y - cy) * scale + cy + offsetY, rect.width * scale,
            rect.height * scale};
}

FitPoint normalizedClamped(double x, double y, const FitRect& rect) {
    if (!(rect.width > 0) || !(rect.height > 0)) return {0, 0};
    // A NaN fraction counts as 0 so that the result always lies in 0...1.
    auto clamp01 = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
    return {clamp01((x - rect.x) / rect.width), clamp01((y - rect.y) / rect.height)};
}

std::optional<FitPoint> normalizedInside(double x, double y, const FitRect& rect) {
    if (!(rect.width > 0) || !(rect.height > 0) || !rect.contains(x, y)) return std::nullopt;
    return FitPoint{(x - rect.x) / rect.width, (y - rect.y) / rect.height};
}

FitPoint viewPoint(double normalizedX, double normalizedY, const FitRect& rect) {
    return {normalizedX * rect.width + rect.x, normalizedY * rect.height + rect.y};
}

}  // namespace LetterboxGeometry
