#include "Platform/Core/AppInfo.h"

namespace AppInfo {

std::string version() { return ORVANE_VERSION; }
std::string build() { return ORVANE_BUILD_NUMBER; }
std::string bundleIdentifier() { return "app.orvane.agent"; }

std::optional<std::string> updateFeedURL() {
    const std::string feed = ORVANE_UPDATE_FEED_URL;
    if (feed.empty()) return std::nullopt;
    return feed;
}

std::optional<std::string> diagnosticsEndpoint() {
    const std::string endpoint = ORVANE_DIAGNOSTICS_ENDPOINT;
    if (endpoint.empty()) return std::nullopt;
    return endpoint;
}

bool connectionDiagnostics() { return ORVANE_CONNECTION_DIAGNOSTICS != 0; }
bool productTelemetry() { return ORVANE_PRODUCT_TELEMETRY != 0; }

}  // namespace AppInfo
