#include "CorvexAgent/UI/PopoverModel.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/UI/PairingCodeInput.h"

#include <set>

namespace PopoverModel {

std::string missingRequirements(const HostReadiness& readiness) {
    std::vector<std::string> missing;
    if (!readiness.screenCapture()) missing.push_back(L10n::t("屏幕录制"));
    if (!readiness.inputControl()) missing.push_back(L10n::t("辅助功能"));
    std::string joined;
    for (size_t i = 0; i < missing.size(); ++i) joined += (i ? L10n::t("、") : std::string()) + missing[i];
    return L10n::t("需要：%@。点这里去授权", {joined});
}

std::string spaced(const std::string& code) { return PairingCodeInput::spaced(code, " "); }

std::vector<SessionFacts> activeSessions(const std::vector<SessionFacts>& sessions) {
    std::vector<SessionFacts> out;
    for (const auto& s : sessions)
        if (s.phase.isLive()) out.push_back(s);
    return out;
}

std::vector<PairedMac> recents(const std::vector<PairedMac>& paired, const std::vector<SessionFacts>& sessions) {
    std::set<std::string> live;
    for (const auto& s : activeSessions(sessions))
        if (s.macDeviceID) live.insert(*s.macDeviceID);
    std::vector<PairedMac> out;
    for (const auto& p : paired) {
        if (out.size() == 3) break;
        if (!live.count(p.id)) out.push_back(p);
    }
    return out;
}

std::string controllerText(const std::optional<std::string>& controllerName) {
    return controllerName ? *controllerName : L10n::t("另一台设备");
}

std::string addRowText() { return L10n::t("连接到其它 Mac…"); }

std::string statsLine(const ViewerSession::Stats& stats) {
    return L10n::t("%d 帧/秒 · %d 毫秒", {static_cast<long long>(stats.fps), static_cast<long long>(stats.rttMs)});
}

bool showsUpdatePill(const std::optional<std::string>& availableVersion, bool canCheckForUpdates) {
    return availableVersion.has_value() && canCheckForUpdates;
}

}  // namespace PopoverModel
