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
// The diagnostics base address (https, ending in "v2/"; the upload paths are appended to it); nothing
// when the build has none, which keeps every upload off.
std::optional<std::string> diagnosticsEndpoint();
// The build's diagnostics switches: connection diagnostics (opt-out) and product telemetry (opt-in).
bool connectionDiagnostics();
bool productTelemetry();

}  // namespace AppInfo
