#include "CorvexKit/FeatureNegotiation.h"

#include <algorithm>
#include <cmath>

namespace AgentFeatureNegotiation {

const FeatureList& supported() {
    static const FeatureList keys{"cstats",         "quic",          "vdfit",
                                  "existingDisplaysOnly", "pointerButtons", "macFullscreenFit",
                                  "machp",          "macLANQuality", "pairedTunnelRoute",
                                  "hostNotice1",    "pairedKey1",     "desktopShortcuts1",
                                  "viewerExit1",    "viewerFault1"};
    return keys;
}

std::optional<FeatureList> negotiate(const std::optional<FeatureList>& clientFeatures, const FeatureList& supported) {
    if (!clientFeatures) return std::nullopt;
    FeatureList answer;
    for (const std::string& key : *clientFeatures)
        if (std::find(supported.begin(), supported.end(), key) != supported.end()) answer.push_back(key);
    return answer;
}

bool contains(const std::optional<FeatureList>& features, std::string_view key) {
    return features && std::find(features->begin(), features->end(), key) != features->end();
}

}  // namespace AgentFeatureNegotiation

namespace VirtualDisplayFitCapability {
bool isSupported(const std::optional<FeatureList>& ackFeatures) {
    return AgentFeatureNegotiation::contains(ackFeatures, featureKey);
}
}  // namespace VirtualDisplayFitCapability

namespace MacFullscreenFit {

bool isSupported(const std::optional<FeatureList>& features) {
    return AgentFeatureNegotiation::contains(features, featureKey) &&
           AgentFeatureNegotiation::contains(features, existingDisplaysOnlyKey);
}

bool matches(int64_t width, int64_t height, int64_t requestedWidth, int64_t requestedHeight) {
    if (width <= 0 || height <= 0 || requestedWidth <= 0 || requestedHeight <= 0) return false;
    const double expectedWidth = double(requestedWidth) * double(height) / double(requestedHeight);
    const double tolerance = std::max(2.0, double(width) * 0.002);
    return std::fabs(double(width) - expectedWidth) <= tolerance;
}

}  // namespace MacFullscreenFit
