#include "CorvexAgent/SessionWindow/SessionOverlayState.h"

#include "CorvexAgent/Localization/L10n.h"

std::string SessionOverlayState::defaultStatus(const ViewerPhase& phase) {
    switch (phase.kind) {
    case ViewerPhase::idle: return L10n::t("已断开");
    case ViewerPhase::connected: return L10n::t("已连接，正在接收画面…");
    default: return L10n::t("正在连接…");
    }
}

SessionOverlayState SessionOverlayState::make(const ViewerSession::Published& published) {
    SessionOverlayState s;
    const auto kind = published.phase.kind;
    s.visible = !(kind == ViewerPhase::connected && published.videoReady);
    s.fillOpacity = published.videoReady ? 0.55 : 1.0;
    s.macName = published.macName;
    const std::string message = published.statusMessage ? published.statusMessage() : std::string();
    s.status = message.empty() ? defaultStatus(published.phase) : message;
    if (kind == ViewerPhase::pairing) s.hint = L10n::t("对方 Mac 的屏幕上会弹出批准对话框，由那边的人点一下即可。");
    // A refused picture is not waited for: its reason stands alone.
    s.showsSpinner = published.phase.isLive() && !published.pictureRefusal;
    s.buttonTitle = L10n::t(kind == ViewerPhase::failed ? "关闭" : "取消");
    return s;
}

namespace CurtainNoticeState {

std::optional<std::string> text(const ViewerSession::Published& published, const std::string& curtainStatusText) {
    if (published.phase.kind != ViewerPhase::connected) return std::nullopt;
    if (published.mode != ViewerSessionMode::highPerformance || !published.curtainEnabled) return std::nullopt;
    if (published.physicalCurtainStatus == PhysicalCurtainStatus::active) return std::nullopt;
    return curtainStatusText;
}

}  // namespace CurtainNoticeState
