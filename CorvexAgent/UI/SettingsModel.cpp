#include "CorvexAgent/UI/SettingsModel.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Viewer/ViewerVideoPipeline.h"
#include "Platform/Core/UserDefaults.h"

SettingsModel::SettingsModel(UserDefaults& defaults, SettingsHooks hooks)
    : defaults_(defaults),
      hooks_(std::move(hooks)),
      mode_(ViewerPrefs::mode(defaults)),
      quality_(ViewerPrefs::quality(defaults)),
      curtain_(ViewerPrefs::curtain(defaults)) {}

void SettingsModel::selectMode(ViewerSessionMode mode) {
    mode_ = mode;
    ViewerPrefs::setMode(defaults_, mode);
}

void SettingsModel::selectQuality(ViewerQualityPreset preset) {
    quality_ = preset;
    ViewerPrefs::setQuality(defaults_, preset);
}

void SettingsModel::setCurtain(bool on) {
    curtain_ = on;
    defaults_.setBool(ViewerPrefs::curtainKey, on);
}

bool SettingsModel::chroma444Shown() const {
    if (const auto stored = ViewerPrefs::chroma444Override(defaults_)) return *stored;
    return hooks_.hardwareDecodes444 ? hooks_.hardwareDecodes444() : ViewerVideoPipeline::hardwareDecodes444();
}

void SettingsModel::setChroma444(bool on) { defaults_.setBool(ViewerPrefs::chroma444Key, on); }

bool SettingsModel::shareAnalytics() const { return defaults_.boolean(shareAnalyticsKey).value_or(false); }

void SettingsModel::setShareAnalytics(bool on) {
    defaults_.setBool(shareAnalyticsKey, on);
    if (hooks_.diagnosticsSharingChanged) hooks_.diagnosticsSharingChanged();
    if (hooks_.usageSharingChanged) hooks_.usageSharingChanged();
}

bool SettingsModel::showsPrivacy() const {
    if (!hooks_.buildFlag || !hooks_.hasDiagnosticsEndpoint) return false;
    return hooks_.buildFlag("OrvaneProductTelemetry") && !hooks_.buildFlag("OrvaneConnectionDiagnostics");
}

std::vector<SettingsModel::Section> SettingsModel::sections(bool hasUpdater) const {
    std::vector<Section> out = {Section::background, Section::controlling, Section::quality, Section::language};
    if (showsPrivacy()) out.push_back(Section::privacy);
    if (hasUpdater) out.push_back(Section::softwareUpdate);
    out.push_back(Section::about);
    return out;
}

bool SettingsModel::displaysSwitchEnabled(bool connected, bool disconnectLocalDisplays, bool localEscapeWatch) {
    return disconnectLocalDisplays || (!connected && localEscapeWatch);
}

std::string SettingsModel::updateButtonTitle(const std::optional<std::string>& availableVersion) {
    return availableVersion ? L10n::t("更新至 %@…", {*availableVersion}) : L10n::t("检查更新…");
}

SettingsModel::Option SettingsModel::option(ViewerSessionMode mode) {
    if (mode == ViewerSessionMode::standard)
        return {"标准", "直接共享对方现有的屏幕，对方桌面保持可见，适合两人协作"};
    return {"高性能", "对方按这个窗口的像素创建专用桌面，画面 1:1 不缩放；可同时遮黑对方的屏幕"};
}

SettingsModel::Option SettingsModel::option(ViewerQualityPreset preset) {
    switch (preset) {
        case ViewerQualityPreset::clarity60: return {"文字清晰 · 60 fps", "优先保留小字和彩色细线的细节"};
        case ViewerQualityPreset::high: return {"流畅 · 120 fps", "优先提高滚动和拖动时的帧率"};
        case ViewerQualityPreset::eco: return {"省流", "30 fps · 6 Mbps，适合远程或弱网"};
        case ViewerQualityPreset::automatic: break;
    }
    return {"自动", "按窗口像素取分辨率，60 fps，码率随画面大小自动给足"};
}

std::vector<SettingsModel::LanguageItem> SettingsModel::languages() {
    std::vector<LanguageItem> out = {{std::string(L10n::kAuto), L10n::t("跟随系统")}};
    for (const auto& l : L10n::supported) out.push_back({std::string(l.code), std::string(l.name)});
    return out;
}
