#include "CorvexKit/MacHighPerformance.h"

#include <algorithm>
#include <cmath>

namespace MacHighPerformance {
namespace {

bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

bool isSupported(const std::optional<FeatureList>& features) {
    return AgentFeatureNegotiation::contains(features, featureKey);
}

double lanBitrateMbps(double pixelCount, int64_t fps, bool retina, bool textPriority) {
    if (fps < 1 || !positiveFinite(pixelCount)) return 20;
    const double factor = textPriority ? 0.48 : 0.36;
    const double raw = std::round(pixelCount * double(fps) * factor / 1000000.0);
    return std::clamp(raw, 10.0, retina ? retinaLANMaxMbps : 80.0);
}

double autoBitrateMbps(double pixelCount, int64_t fps) {
    if (!(pixelCount > 0) || fps <= 0) return 20;
    const double raw = std::round(pixelCount * double(fps) * 0.12 / 1000000.0 * 2) * 0.5;
    return std::clamp(raw, 10.0, 50.0);
}

int64_t encodeLongEdge(PixelSize viewportPixels) {
    if (std::isnan(viewportPixels.width) || std::isnan(viewportPixels.height)) return minEncodeLongEdge;
    const double longEdge = std::max(viewportPixels.width, viewportPixels.height);
    // Clamp before rounding so that the conversion only ever sees a value inside the range.
    return std::llround(std::clamp(longEdge, double(minEncodeLongEdge), double(maxEncodeLongEdge)));
}

std::optional<DesktopSize> desktopSize(PixelSize viewport, bool hiDPI) {
    if (!positiveFinite(viewport.width) || !positiveFinite(viewport.height)) return std::nullopt;
    const double w = viewport.width, h = viewport.height;
    const double lower = std::max(minPixelWidth / w, minPixelHeight / h);
    const double upper = std::min(maxPixelWidth / w, maxPixelHeight / h);
    const double scale = lower >= 1 ? std::min(lower, upper) : std::min(1.0, upper);
    const double step = hiDPI ? 4 : 2;
    // scale <= upper keeps the sides within 7680 x 4320; the clamp only catches sides so small that
    // the scale overflowed to infinity, so no conversion ever sees a value out of range. Cut down, not
    // rounded: a desktop one row taller than the window would be shown scaled. The small allowance
    // keeps a side the scale meant to be exact (a floor reached) from losing a step to rounding error.
    auto side = [&](double length, double max) {
        return int64_t(std::clamp(std::floor(length * scale / step + 1e-9) * step, 0.0, max));
    };
    return DesktopSize{side(w, maxPixelWidth), side(h, maxPixelHeight)};
}

std::optional<VirtualDisplayRequest> desktopRequest(PixelSize viewportPixels, bool hiDPI, bool blankPhysical) {
    const std::optional<DesktopSize> size = desktopSize(viewportPixels, hiDPI);
    if (!size) return std::nullopt;
    VirtualDisplayRequest request;
    request.enabled = true;
    request.width = size->width;
    request.height = size->height;
    request.hiDPI = hiDPI;
    request.blankPhysical = blankPhysical;
    return request;
}

}  // namespace MacHighPerformance
