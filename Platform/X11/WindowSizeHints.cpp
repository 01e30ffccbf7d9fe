#include "Platform/X11/WindowSizeHints.h"

#include "Platform/X11/XErrorTrap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>

namespace WindowSizeHints {
namespace {

// The finer part of the fraction: four decimals of the ratio (or of its inverse, below one).
constexpr int kAspectScale = 10000;
// The most elongated shape hinted: a picture of the decoder's longest side, one pixel across.
constexpr double kMaxElongation = 8192;

}  // namespace

std::optional<AspectFraction> aspectFraction(double ratio) {
    if (!(ratio > 0) || !std::isfinite(ratio)) return std::nullopt;
    ratio = std::clamp(ratio, 1 / kMaxElongation, kMaxElongation);
    if (ratio >= 1) return AspectFraction{int(std::lround(ratio * kAspectScale)), kAspectScale};
    return AspectFraction{kAspectScale, int(std::lround(kAspectScale / ratio))};
}

bool setAspect(_XDisplay* display, WindowID window, std::optional<double> aspect) {
    if (!display || window == 0) return false;
    const std::optional<AspectFraction> fraction = aspect ? aspectFraction(*aspect) : std::nullopt;
    const bool wanted = fraction.has_value();
    XErrorTrap trap(display);
    XSizeHints hints{};
    long supplied = 0;
    // A window without the property yet gets one with the aspect alone.
    if (!XGetWMNormalHints(display, Window(window), &hints, &supplied)) hints = XSizeHints{};
    const int numerator = wanted ? fraction->numerator : 0, denominator = wanted ? fraction->denominator : 0;
    const bool hasAspect = (hints.flags & PAspect) != 0;
    if (!wanted && !hasAspect) return trap.finish() == 0;
    if (wanted && hasAspect && hints.min_aspect.x == numerator && hints.min_aspect.y == denominator &&
        hints.max_aspect.x == numerator && hints.max_aspect.y == denominator) {
        return trap.finish() == 0;
    }
    if (wanted) {
        hints.flags |= PAspect;
        hints.min_aspect.x = hints.max_aspect.x = numerator;
        hints.min_aspect.y = hints.max_aspect.y = denominator;
    } else {
        hints.flags &= ~PAspect;
        hints.min_aspect = hints.max_aspect = {0, 0};
    }
    XSetWMNormalHints(display, Window(window), &hints);
    XFlush(display);
    return trap.finish() == 0;
}

std::optional<NormalHints> read(_XDisplay* display, WindowID window) {
    if (!display || window == 0) return std::nullopt;
    XErrorTrap trap(display);
    XSizeHints hints{};
    long supplied = 0;
    const Status got = XGetWMNormalHints(display, Window(window), &hints, &supplied);
    if (trap.finish() != 0 || !got) return std::nullopt;
    NormalHints out;
    if (hints.flags & PMinSize) {
        out.minWidth = hints.min_width;
        out.minHeight = hints.min_height;
    }
    if ((hints.flags & PAspect) && hints.min_aspect.y > 0 && hints.max_aspect.y > 0) {
        out.minAspect = double(hints.min_aspect.x) / hints.min_aspect.y;
        out.maxAspect = double(hints.max_aspect.x) / hints.max_aspect.y;
    }
    return out;
}

bool pointerButtonDown(_XDisplay* display) {
    if (!display) return false;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask)) {
        return false;  // the pointer is on another screen: not our drag
    }
    return (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
}

}  // namespace WindowSizeHints
