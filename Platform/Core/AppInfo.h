#pragma once
// Facts about this build, compiled in by CMake.

#include <optional>
#include <string>

namespace AppInfo {

std::string version();        // "0.1.0"
std::string build();          // "1"
std::string bundleIdentifier();  // "app.orvane.agent"
// The update feed address; nothing when the build has none (update checks stay off).
std::optional<std::string> updateFeedURL();
// The diagnostics upload endpoint; nothing when the build has none.
std::optional<std::string> diagnosticsEndpoint();

}  // namespace AppInfo
