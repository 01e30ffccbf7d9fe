#pragma once
// The Mac high-performance mode: the remote desktop matches the viewer's viewport pixel for pixel.
// Size limits of such a desktop, the request that asks for it, and the bitrate rules both roles
// use. Pure; callable from any thread.

#include "CorvexKit/DisplayMessages.h"
#include "CorvexKit/FeatureNegotiation.h"

#include <cstdint>
#include <optional>

namespace MacHighPerformance {

inline constexpr std::string_view featureKey = "machp";
inline constexpr std::string_view lanQualityKey = "macLANQuality";
inline constexpr double retinaLANMaxMbps = 180;
// X makes a display of any size: the floor is only there to keep a desktop usable, far below any
// session window's viewport.
inline constexpr double minPixelWidth = 320, minPixelHeight = 200;
inline constexpr double maxPixelWidth = 7680, maxPixelHeight = 4320;
// encodeLongEdge's range.
inline constexpr int64_t minEncodeLongEdge = 960;
inline constexpr int64_t maxEncodeLongEdge = 6144;

struct PixelSize {
    double width = 0;
    double height = 0;
};

bool isSupported(const std::optional<FeatureList>& features);

// Bitrate (Mbit/s) a viewer asks for on a direct local network: 10 to 80, or to 180 when retina.
double lanBitrateMbps(double pixelCount, int64_t fps, bool retina, bool textPriority);
// Bitrate (Mbit/s) for automatic quality: 10 to 50 in steps of 0.5.
double autoBitrateMbps(double pixelCount, int64_t fps);
// The long edge to encode, 960 to 6144. A NaN side gives 960 and an infinite one the bound it
// runs into, so no non-finite value is ever converted to an integer.
int64_t encodeLongEdge(PixelSize viewportPixels);

// The desktop size for a viewport: the viewport's own size, pixel for pixel, scaled up only below
// 320 x 200 and down only past 7680 x 4320, keeping its shape, each side cut down to a multiple of
// 4 (hiDPI) or 2 so the desktop never exceeds the viewport (the encoder's 4:2:0 pictures need even
// sides). Nothing for a side that is not a finite number above zero.
struct DesktopSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const DesktopSize&) const = default;
};
std::optional<DesktopSize> desktopSize(PixelSize viewportPixels, bool hiDPI);

// The virtual-display request for a desktop of the viewport's shape (desktopSize), which a viewer
// sends when the host answered "vdfit".
std::optional<VirtualDisplayRequest> desktopRequest(PixelSize viewportPixels, bool hiDPI, bool blankPhysical);

}  // namespace MacHighPerformance
