#pragma once
// The version label the program shows (popover header, settings, about, update offers): the short
// version, with the build in brackets when the two differ. Stateless; any queue.

#include <optional>
#include <string>

namespace AppVersion {

// "1.4.2 (137)", "1.4.2" when the build is missing, empty or equal, the build alone without a short
// version, and the catalogue's "development build" when both are missing or empty.
std::string display(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);
// The label of the running build.
std::string current();

}  // namespace AppVersion

// The labels an update check shows: the offered update's and the installed build's, both by the
// rule of AppVersion::display. Stateless.
namespace NimbraVersionDisplay {

// The offered update's label; rewrites `installedDisplayVersion` to the installed build's label.
std::string updateLabel(const std::optional<std::string>& updateDisplayVersion,
                        const std::optional<std::string>& updateVersion, std::string& installedDisplayVersion,
                        const std::optional<std::string>& installedBundleVersion);
std::string installedLabel(const std::optional<std::string>& displayVersion,
                           const std::optional<std::string>& bundleVersion);

}  // namespace NimbraVersionDisplay
