#include "CorvexAgent/UI/ThisMacModel.h"

#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/UI/PairingCodeInput.h"
#include "CorvexAgent/UI/UIDates.h"

#include <algorithm>
#include <cctype>

namespace ThisMacModel {

std::string heroTitle(bool connected, const std::optional<std::string>& controllerName) {
    if (!connected) return L10n::t("空闲，等待连接");
    if (controllerName && !controllerName->empty()) return L10n::t("「%@」正在控制本机", {*controllerName});
    return L10n::t("正在被控制");
}

std::vector<Card> cardOrder(bool screenRecordingGranted, bool accessibilityGranted) {
    if (screenRecordingGranted && accessibilityGranted)
        return {Card::hero, Card::pairingAndNetwork, Card::permissions, Card::virtualDisplay, Card::trusted};
    return {Card::hero, Card::permissions, Card::pairingAndNetwork, Card::virtualDisplay, Card::trusted};
}

std::string permissionsTrailing(bool screenRecordingGranted, bool accessibilityGranted) {
    return L10n::t(screenRecordingGranted && accessibilityGranted ? "已就绪" : "其他设备控制这台 Mac 时需要授权");
}

std::string spaced(const std::string& code) { return PairingCodeInput::spaced(code, "  "); }

std::string glyph(const std::string& deviceName) {
    std::string name = deviceName;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    static constexpr std::pair<const char*, const char*> rules[] = {
        {"ipad", "ipad"},          {"iphone", "iphone"},       {"macbook", "laptopcomputer"},
        {"imac", "desktopcomputer"}, {"mini", "macmini"},      {"studio", "macstudio"},
        {"mac", "desktopcomputer"},
    };
    for (const auto& [needle, symbol] : rules)
        if (name.find(needle) != std::string::npos) return symbol;
    return "display";
}

std::string dateText(int64_t since, const std::string& lang) {
    if (since == TrustStore::distantPast) return "\u2014";
    return UIDates::medium(since, lang);
}

std::string tailscaleText(const std::optional<std::string>& tailscaleIP) {
    return tailscaleIP ? *tailscaleIP : L10n::t("未安装");
}

std::optional<std::string> trustedTrailing(size_t count) {
    if (count == 0) return std::nullopt;
    return std::to_string(count);
}

}  // namespace ThisMacModel
