#include "CorvexAgent/UI/LiveSessionParts.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/UI/PopoverModel.h"

LiveSessionParts::LiveSessionParts(const std::shared_ptr<ViewerSession>& session, const QColor& statsColor)
    : session_(session),
      dot_(new OVStatusDot(OVStatus::busy)),
      stats_(ovLabel("", OV::Font_::mono(), statsColor)),
      disconnect_(new OVSecondaryButton(L10n::t("断开"), true, true)) {
    std::weak_ptr<ViewerSession> weak = session;
    QObject::connect(disconnect_, &QPushButton::clicked, disconnect_, [weak] {
        if (auto s = weak.lock()) s->disconnect(true);
    });
}

LiveSessionParts::~LiveSessionParts() {
    if (auto s = session_.lock(); s && token_) s->removeObserver(token_);
}

void LiveSessionParts::follow(std::function<void(const ViewerSession::Published&)> more) {
    more_ = std::move(more);
    refresh();
    // The coordinator tells of phases and names only; the rates come with the session's own publishes.
    if (auto s = session_.lock()) token_ = s->observe([this] { refresh(); });
}

void LiveSessionParts::refresh() {
    auto s = session_.lock();
    if (!s) return;
    const auto& p = s->published();
    dot_->setStatus(p.videoReady ? OVStatus::ready : OVStatus::busy);
    ovSetText(stats_, PopoverModel::statsLine(p.stats));
    if (more_) more_(p);
}
