#include "CorvexKit/DisplayMessages.h"

#include "CorvexKit/MacHighPerformance.h"
#include "CorvexKit/MessageCodecs.h"

#include <algorithm>
#include <cmath>

template <>
struct JsonFields<DisplayInfo> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("id", r.id);
        field("name", r.name);
        field("width", r.width);
        field("height", r.height);
        field("isCurrent", r.isCurrent);
        field("isVirtual", r.isVirtual);
        field("pixelWidth", r.pixelWidth);
        field("pixelHeight", r.pixelHeight);
    }
};

template <>
struct JsonFields<VirtualDisplayRequest> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("enabled", r.enabled);
        field("width", r.width);
        field("height", r.height);
        field("hiDPI", r.hiDPI);
        field("macFullscreen", r.macFullscreen);
        field("macFullscreenRequestID", r.macFullscreenRequestID);
        field("blankPhysical", r.blankPhysical);
    }
};

template <>
struct JsonFields<SelectDisplay> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("displayID", r.displayID);
    }
};

DEFINE_JSON_CODEC_FROM_FIELDS(DisplayInfo)
DEFINE_JSON_CODEC_FROM_FIELDS(VirtualDisplayRequest)
DEFINE_JSON_CODEC_FROM_FIELDS(SelectDisplay)

namespace {

// Limits of a virtual display mode, in pixels. The floor is the high-performance desktop's: X makes
// a mode of any size, so a viewer's window is matched pixel for pixel.
constexpr int64_t kMinWidth = int64_t(MacHighPerformance::minPixelWidth), kMaxWidth = 7680;
constexpr int64_t kMinHeight = int64_t(MacHighPerformance::minPixelHeight), kMaxHeight = 4320;
// Touch windows are scaled up by at most this factor.
constexpr double kMaxWindowScale = 4;

// round(side * scale / 4) * 4 with halves away from zero. The scale keeps side * scale within the
// mode limits, so the conversion cannot overflow.
int64_t multipleOfFour(double side, double scale) { return int64_t(std::round(side * scale / 4)) * 4; }

bool usableSide(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

VirtualDisplayRequest::Configuration VirtualDisplayRequest::resolvedConfiguration() const {
    const int64_t w = std::clamp(width.value_or(defaultPixelWidth), kMinWidth, kMaxWidth);
    const int64_t h = height ? std::clamp(*height, kMinHeight, kMaxHeight) : defaultPixelHeight;
    const bool hi = hiDPI.value_or(true);
    const int64_t step = hi ? 4 : 2;
    return Configuration{w - w % step, h - h % step, hi};
}

VirtualDisplayRequest VirtualDisplayRequest::fittingWindow(bool enabled, double windowWidth, double windowHeight,
                                                           int64_t fallbackWidth, int64_t fallbackHeight) {
    VirtualDisplayRequest request;
    request.enabled = enabled;
    request.hiDPI = true;
    if (usableSide(windowWidth) && usableSide(windowHeight)) {
        const double s = std::min({kMaxWindowScale, double(kMaxWidth) / windowWidth, double(kMaxHeight) / windowHeight});
        request.width = multipleOfFour(windowWidth, s);
        request.height = multipleOfFour(windowHeight, s);
    } else {
        request.width = fallbackWidth;
        request.height = fallbackHeight;
    }
    return request;
}

VirtualDisplayRequest VirtualDisplayRequest::duoInner(bool enabled, double windowWidth, double windowHeight) {
    VirtualDisplayRequest request;
    request.enabled = enabled;
    request.hiDPI = true;
    if (usableSide(windowWidth) && usableSide(windowHeight)) {
        const double longSide = std::max(windowWidth, windowHeight);
        const double shortSide = std::min(windowWidth, windowHeight);
        const double s = std::min({kMaxWindowScale, double(kMaxWidth) / longSide, double(kMaxHeight) / shortSide});
        request.width = multipleOfFour(longSide, s);
        request.height = multipleOfFour(shortSide, s);
    } else {
        request.width = duoInnerPixelWidth;
        request.height = duoInnerPixelHeight;
    }
    return request;
}
