#include "CorvexAgent/Shell/AppVersion.h"

#include "CorvexAgent/Localization/L10n.h"
#include "Platform/Core/AppInfo.h"

namespace {
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }
}  // namespace

std::string AppVersion::display(const std::optional<std::string>& shortVersion,
                                const std::optional<std::string>& build) {
    if (!present(shortVersion)) return present(build) ? *build : L10n::t("开发版");
    if (present(build) && *build != *shortVersion) return *shortVersion + " (" + *build + ")";
    return *shortVersion;
}

std::string AppVersion::current() { return display(AppInfo::version(), AppInfo::build()); }

std::string NimbraVersionDisplay::updateLabel(const std::optional<std::string>& updateDisplayVersion,
                                              const std::optional<std::string>& updateVersion,
                                              std::string& installedDisplayVersion,
                                              const std::optional<std::string>& installedBundleVersion) {
    installedDisplayVersion = AppVersion::display(installedDisplayVersion, installedBundleVersion);
    return AppVersion::display(updateDisplayVersion, updateVersion);
}

std::string NimbraVersionDisplay::installedLabel(const std::optional<std::string>& displayVersion,
                                                 const std::optional<std::string>& bundleVersion) {
    return AppVersion::display(displayVersion, bundleVersion);
}
