#include "CorvexAgent/UI/ConnectPageModel.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/UI/PairingCodeInput.h"
#include "CorvexAgent/UI/UIDates.h"

#include <algorithm>

namespace ConnectPageModel {

NearbyContent nearbyContent(MacBrowser::Status status, bool empty) {
    switch (status) {
        case MacBrowser::Status::permissionDenied: return NearbyContent::permissionDenied;
        case MacBrowser::Status::waitingForNetwork: return NearbyContent::waitingForNetwork;
        case MacBrowser::Status::daemonNotRunning: return NearbyContent::daemonNotRunning;
        case MacBrowser::Status::failed: return NearbyContent::failed;
        case MacBrowser::Status::idle:
        case MacBrowser::Status::browsing: break;
    }
    return empty ? NearbyContent::nothingFound : NearbyContent::grid;
}

bool showsScanning(MacBrowser::Status status, bool empty) { return status == MacBrowser::Status::browsing && empty; }

const char* nearbyMessageKey(NearbyContent content) {
    switch (content) {
        case NearbyContent::permissionDenied:
            return "本地网络权限被拒绝，无法发现附近的 Mac。请到「系统设置 > 隐私与安全性 > 本地网络」打开 Orvane。";
        case NearbyContent::waitingForNetwork: return "正在等待本地网络。";
        case NearbyContent::daemonNotRunning:
            return "无法发现附近的电脑，这台电脑也无法被发现：Avahi 守护进程没有运行。用以下命令启动它：sudo systemctl start avahi-daemon";
        case NearbyContent::failed: return "扫描已停止，请点「重新扫描」再试。";
        case NearbyContent::nothingFound:
            return "还没发现运行 Orvane 的 Mac。确认对方已打开 Orvane，且与本机在同一网络。";
        case NearbyContent::grid: break;
    }
    return "";
}

const QColor& color(Tint tint) {
    switch (tint) {
        case Tint::ready: return OV::Palette::ready();
        case Tint::ink2: return OV::Palette::ink2();
        case Tint::ink3: return OV::Palette::ink3();
    }
    return OV::Palette::ink2();
}

namespace {
const SessionFacts* liveFor(const std::string& macDeviceID, const std::vector<SessionFacts>& sessions) {
    for (const auto& s : sessions)
        if (s.phase.isLive() && s.macDeviceID && *s.macDeviceID == macDeviceID) return &s;
    return nullptr;
}
}  // namespace

NearbyCard nearbyCard(const MacBrowser::NearbyMac& mac, const std::vector<PairedMac>& paired,
                      const std::vector<SessionFacts>& sessions) {
    NearbyCard card;
    if (!mac.macDeviceID.empty()) {
        auto it = std::find_if(paired.begin(), paired.end(), [&](const PairedMac& p) { return p.id == mac.macDeviceID; });
        if (it != paired.end()) card.paired = *it;
    }
    if (const auto* live = liveFor(mac.macDeviceID, sessions)) card.live = *live;
    if (card.live) {
        card.state = NearbyState::live;
        card.pillKey = "已连接";
        card.pillTint = Tint::ready;
        card.pillFilled = true;
        card.hintKey = "点击切到会话窗口";
    } else if (card.paired) {
        card.state = NearbyState::paired;
        card.pillKey = "已配对";
        card.pillTint = Tint::ready;
        card.hintKey = "点击直接连接";
    } else {
        card.state = NearbyState::needsCode;
        card.pillKey = "需要配对码";
        card.pillTint = Tint::ink2;
        card.hintKey = "点击输入对方的配对码";
    }
    return card;
}

NearbyClick click(const NearbyCard& card, const std::vector<SessionFacts>& sessionsNow) {
    const std::string storedCode = card.paired ? card.paired->code : std::string();
    if (card.live) {
        auto it = std::find_if(sessionsNow.begin(), sessionsNow.end(),
                               [&](const SessionFacts& s) { return s.id == card.live->id; });
        if (it != sessionsNow.end() && it->phase.isLive()) return {NearbyClick::bringToFront, storedCode};
    }
    if (card.paired) return {NearbyClick::connectStored, storedCode};
    return {NearbyClick::askForCode, {}};
}

std::string subtitle(const PairedMac& mac, bool nearby, double now, const std::string& lang) {
    std::vector<std::string> parts;
    if (mac.host && !nearby) parts.push_back(*mac.host);
    if (mac.lastConnectedAt)
        parts.push_back(L10n::t("上次 %@", {UIDates::relative(*mac.lastConnectedAt + UIDates::referenceDateOffset, now, lang)}));
    if (parts.empty()) return L10n::t("尚未连接过");
    std::string out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) out += " \u00B7 " + parts[i];
    return out;
}

PairedRow pairedRow(const PairedMac& mac, const std::vector<MacBrowser::NearbyMac>& nearby, double now,
                    const std::string& lang) {
    PairedRow row;
    row.nearby = std::any_of(nearby.begin(), nearby.end(),
                             [&](const MacBrowser::NearbyMac& n) { return n.macDeviceID == mac.id; });
    if (row.nearby) {
        row.pillKey = "在线";
        row.pillTint = Tint::ready;
    } else if (mac.host) {
        row.pillKey = "离线 · 可尝试直连";
        row.pillTint = Tint::ink3;
    }
    row.connectEnabled = row.nearby || mac.host.has_value();
    row.subtitle = subtitle(mac, row.nearby, now, lang);
    return row;
}

bool manualConnectEnabled(const std::string& host, const std::string& code) {
    const auto first = host.find_first_not_of(" \t");
    return first != std::string::npos && PairingCodeInput::isComplete(code);
}

std::optional<ConnectTarget> manualTarget(const std::string& host, const std::string& code) {
    return ConnectTarget::manual(host, PairingCodeInput::ascii(code));
}

}  // namespace ConnectPageModel
