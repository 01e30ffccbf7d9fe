#include "CorvexAgent/UI/ThisMacModel.h"

#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/UI/PairingCodeInput.h"
#include "CorvexAgent/UI/UIDates.h"

#include <algorithm>
#include <cctype>

namespace ThisMacModel {

std::string heroTitle(bool connected, const std::optional<std::string>& controllerName, const HostStatus& status) {
    if (!connected && status.isListenFailure()) return L10n::t("这台电脑无法接受连接");
    if (!connected && status.key == HostStatus::kAwaitingApprovalKey && status.argument)
        return L10n::t("等待你批准「%@」", {*status.argument});
    if (!connected) return L10n::t("空闲，等待连接");
    if (controllerName && !controllerName->empty()) return L10n::t("「%@」正在控制本机", {*controllerName});
    return L10n::t("正在被控制");
}

std::vector<Card> cardOrder(const HostReadiness& readiness) {
    if (readiness.complete())
        return {Card::hero, Card::pairingAndNetwork, Card::requirements, Card::virtualDisplay, Card::trusted};
    return {Card::hero, Card::requirements, Card::pairingAndNetwork, Card::virtualDisplay, Card::trusted};
}

namespace {

// How to get what the X server lacks: a server at all, or the named extensions.
std::string xServerHint(const HostReadiness& readiness, std::vector<const char*> missing) {
    if (!readiness.displayReachable) return L10n::t("无法连接 X 服务器。请在 X11 图形会话中启动 Orvane（需设置 DISPLAY）。");
    std::string names;
    for (const char* name : missing) names += (names.empty() ? "" : ", ") + std::string(name);
    return L10n::t("X 服务器缺少这些扩展：%@。请改用提供它们的 X 服务器（如 Xorg），并在同一台电脑上运行 Orvane。", {names});
}

// What a GNOME Wayland session lacks: the compositor's services by name, or PipeWire.
std::string gnomeHint(std::vector<const char*> missing) {
    std::string names;
    for (const char* name : missing) names += (names.empty() ? "" : ", ") + std::string(name);
    return L10n::t("GNOME 桌面缺少这些服务：%@。请在 GNOME Wayland 会话中启动 Orvane，并确认 PipeWire 正在运行。", {names});
}

}  // namespace

std::string desktopName(const HostReadiness& readiness) {
    return readiness.backend == DesktopBackend::none ? "\u2014" : DesktopBackends::name(readiness.backend);
}

std::vector<RequirementRow> requirementRows(const HostReadiness& r) {
    std::string captureHint;
    std::string inputHint;
    if (r.backend == DesktopBackend::gnome) {
        std::vector<const char*> captureMissing;
        if (!r.screenCast) captureMissing.push_back("org.gnome.Mutter.ScreenCast");
        if (!r.displayConfig) captureMissing.push_back("org.gnome.Mutter.DisplayConfig");
        if (!r.pipewire) captureMissing.push_back("PipeWire");
        captureHint = gnomeHint(captureMissing);
        inputHint = gnomeHint({"org.gnome.Mutter.RemoteDesktop"});
    } else {
        std::vector<const char*> captureMissing;
        if (!r.sharedMemory) captureMissing.push_back("MIT-SHM");
        if (!r.damage) captureMissing.push_back("DAMAGE");
        if (!r.randr) captureMissing.push_back("RandR");
        captureHint = xServerHint(r, captureMissing);
        inputHint = xServerHint(r, {"XTEST"});
    }
    return {
        {"rectangle.dashed.badge.record", L10n::t("屏幕录制"), r.screenCapture(),
         r.screenCapture() ? L10n::t("采集 Mac 画面所需") : captureHint},
        {"hand.point.up.left", L10n::t("辅助功能"), r.inputControl(),
         r.inputControl() ? L10n::t("注入键盘鼠标操作所需") : inputHint},
        {"speaker.wave.2.fill", L10n::t("声音采集"), r.soundCapture(),
         L10n::t(r.soundCapture() ? "把本机声音传给对方所需"
                                  : "找不到声音服务器。请在本会话中启动 PulseAudio 或 PipeWire（pipewire-pulse）。")},
        {"dot.radiowaves.left.and.right", L10n::t("附近发现"), r.discovery(),
         L10n::t(r.discovery() ? "让附近的电脑找到这台电脑所需"
                               : "Avahi 守护进程没有运行：附近的电脑找不到这台电脑，这里也找不到它们。用以下命令启动它：sudo systemctl start avahi-daemon")},
    };
}

std::string requirementsTrailing(const HostReadiness& readiness, const HostStatus& status) {
    if (status.key == HostStatus::kPortTakenKey && status.argument)
        return L10n::t(HostStatus::kPortTakenKey, {*status.argument});
    if (status.isListenFailure()) return L10n::t("这台电脑无法接受连接");
    long long missing = 0;
    for (const RequirementRow& row : requirementRows(readiness)) missing += row.available ? 0 : 1;
    return missing == 0 ? L10n::t("已就绪") : L10n::t("缺少 %d 项", {missing});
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
