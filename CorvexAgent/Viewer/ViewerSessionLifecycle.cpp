// Heartbeat, losses and reconnects, the end of a session, and the texts shown for them.
#include "CorvexAgent/Viewer/ViewerSession.h"

#include "CorvexAgent/Common/HostStatus.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexKit/ViewerReports.h"

#include <algorithm>

void ViewerSession::startHeartbeat() {
    if (heartbeat_) heartbeat_->cancel();
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    heartbeat_ = env_.netQueue->asyncAfter(1.0, [weak] {
        if (auto self = weak.lock()) self->heartbeatTick();
    });
}

void ViewerSession::heartbeatTick() {
    if (closed_ || !connection_) return;
    const double now = env_.netQueue->now();
    if (!heartbeatSendTimes_.empty() && now - heartbeatSendTimes_.front() > 4.0) {
        return connectionLost([] { return L10n::t("连接无响应"); });
    }
    heartbeatSendTimes_.push_back(now);
    if (heartbeatSendTimes_.size() > 8) heartbeatSendTimes_.erase(heartbeatSendTimes_.begin());
    sendOnNet(Heartbeat{});
    // Re-armed from here so one tick runs per second on the session's queue.
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    heartbeat_ = env_.netQueue->asyncAfter(1.0, [weak] {
        if (auto self = weak.lock()) self->heartbeatTick();
    });
}

void ViewerSession::handleHeartbeatAnswer() {
    const double now = env_.netQueue->now();
    usage_.renew(now, false);
    if (heartbeatSendTimes_.empty()) return;
    const double sample = now - heartbeatSendTimes_.front();
    heartbeatSendTimes_.erase(heartbeatSendTimes_.begin());
    pendingRTTSample_ = sample;
    latestRTT_ = latestRTT_ == 0 ? sample : 0.3 * sample + 0.7 * latestRTT_;
}

void ViewerSession::connectionLost(TextProducer message) {
    if (closed_) return;
    const bool wasConnected = everConnected_;
    teardown();
    if (!wasConnected || reconnectAttempts_ >= maxReconnectAttempts_) return fail(std::move(message), false);

    const int n = ++reconnectAttempts_;
    videoReadyFlag_ = false;
    publish([](Published& p) { p.videoReady = false; });
    video_.reset(true);
    setPhase({ViewerPhase::reconnecting, {}},
             [n] { return L10n::t("连接中断，正在重连（%d/%d）…", {n, maxReconnectAttempts_}); });
    const double delay = n == 1 ? 0.2 : std::min(3.0, 0.6 * n);
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    env_.netQueue->asyncAfter(delay, [weak] {
        auto self = weak.lock();
        if (!self || self->closed_ || self->connection_) return;
        self->dialRoutes_.beginReconnect();
        self->openControlConnection();
    });
}

void ViewerSession::fail(TextProducer message, bool userEnded) {
    if (closed_) return;
    if (!userEnded) usage_.reportFailedStart(idText_);
    closed_ = true;
    teardown();
    video_.end(everConnected_);
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    env_.mainQueue->async([weak, message = std::move(message)] {
        auto self = weak.lock();
        if (!self) return;
        self->published_.phase = {ViewerPhase::failed, message()};
        self->published_.statusMessage = message;
        self->notifyObservers();
        if (self->onEnded) self->onEnded();
    });
}

void ViewerSession::failIdentity() {
    fail([] { return L10n::t("对方 Mac 的身份与配对记录不一致。请核对地址，如已重装对方 Mac，请忘记设备后重新配对。"); },
         false);
}

void ViewerSession::failKeyStore() {
    fail([] { return L10n::t("无法保存配对信息，本次配对未完成。请检查磁盘空间和文件权限后重试。"); }, false);
}

void ViewerSession::noticeKeyStore() {
    if (closed_ || keyStoreNoticeShown_) return;
    keyStoreNoticeShown_ = true;
    showToast([] { return L10n::t("无法更新已配对列表，本次连接不受影响。请检查磁盘空间和文件权限。"); });
}

void ViewerSession::teardown() {
    usage_.finish();
    for (WorkItemPtr* item : {&connectWatchdog_, &videoWatchdog_, &heartbeat_, &statsTimer_}) {
        if (*item) (*item)->cancel();
        item->reset();
    }
    endTransfers();
    if (mediaConnection_) mediaConnection_->cancel();
    mediaConnection_.reset();
    mediaAttached_ = false;
    lastMediaToken_.reset();
    if (connection_) connection_->cancel();
    connection_.reset();
    authenticated_ = false;
    lastDesktopRequest_.reset();
    publish([](Published& p) {
        p.transfer.reset();
        p.physicalCurtainStatus.reset();
        p.encodedPixelSize.reset();
        p.encodedChroma.reset();
        p.pictureRefusal.reset();
    });
    pictureRefused_ = false;
    audio_.stop();
    lastAudioConfig_.reset();
}

void ViewerSession::disconnectOnNet(bool userInitiated) {
    if (closed_) return;
    closed_ = true;
    if (userInitiated && authenticated_ && hostAcceptsViewerExit_ && connection_) {
        // The farewell owns the connection now: it cancels it once the message is out.
        ViewerExits::finish(ViewerExit::disconnected, std::exchange(connection_, nullptr), env_.netQueue);
    }
    teardown();
    // The decoder and the picture memory kept for a reconnect go now, not with the session object.
    video_.end(true);
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    env_.mainQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->published_.phase = {ViewerPhase::idle, {}};
        self->published_.statusMessage = [] { return std::string(); };
        self->notifyObservers();
        if (self->onEnded) self->onEnded();
    });
}

void ViewerSession::handleAuthFailed(const AuthFailed& failure) {
    if (failure.code == std::optional<std::string>(AuthFailed::codeBusy) && reconnectAttempts_ >= 1 &&
        remoteProtectsOccupiedSession_) {
        return connectionLost([failure] { return authFailureMessage(failure); });
    }
    const bool userEnded = failure.code == std::optional<std::string>(AuthFailed::codeHostEnded) ||
                           failure.code == std::optional<std::string>(AuthFailed::codePairingDenied);
    fail([failure] { return authFailureMessage(failure); }, userEnded);
}

// Texts ------------------------------------------------------------------------------------------------

std::string ViewerSession::describe(const NetError& error) {
    if (error.isTls()) return L10n::t("配对码不对，或对方已更换配对码。可在「连接」页的已配对列表里点「⋯」更换配对码。");
    if (error.is(PosixCode::timedOut) || error.is(PosixCode::hostUnreachable)) return L10n::t("网络不可达");
    if (error.is(PosixCode::connectionRefused)) return L10n::t("对方未在运行 Orvane");
    return HostStatus::diagnostic(error.domainName(), error.code);
}

std::optional<std::string> ViewerSession::localizedLegacyReason(const std::string& reason,
                                                                const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        if (L10n::isTextOf(reason, key)) return L10n::t(key);
    }
    return std::nullopt;
}

std::string ViewerSession::authFailureMessage(const AuthFailed& failure) {
    const std::string code = failure.code.value_or("");
    if (code == AuthFailed::codeBusy) return L10n::t("另一台设备正在控制这台 Mac，请先断开连接。");
    if (code == AuthFailed::codeHostEnded) return L10n::t("对方已结束这次远程控制。");
    if (code == AuthFailed::codeAuthenticationFailed) return L10n::t("设备认证失败");
    if (code == AuthFailed::codePairingDenied) return L10n::t("配对被拒绝");
    // The host's own sentence is shown as plain text, never used as a format.
    return localizedLegacyReason(failure.reason, {"设备认证失败", "配对被拒绝"}).value_or(failure.reason);
}

std::string ViewerSession::pictureRefusalMessage(PictureRefusal refusal) {
    if (refusal == PictureRefusal::tooLarge) return L10n::t("对方电脑发送的画面太大，无法显示（超过 8192 × 8192）。");
    return L10n::t("对方电脑发送的画面格式无法在这里显示（只支持 8 位的 4:2:0、4:2:2 和 4:4:4）。");
}

std::string ViewerSession::captureFailureMessage(const CaptureError& error) {
    const std::string kind = error.kind.value_or("");
    if (kind == CaptureError::kindNoDisplay) return L10n::t("未检测到可采集的显示器：请掀开 MacBook 盖子或接一台显示器。");
    if (kind == CaptureError::kindTargetNotReady) return L10n::t("所选显示器暂时无法采集");
    if (kind == CaptureError::kindRecordingDenied) return L10n::t("请在对方 Mac 的系统设置中允许 Orvane 录制屏幕。");
    if (kind == CaptureError::kindCaptureFailed) {
        if (error.detail && !error.detail->empty()) return L10n::t("无法采集画面（%@）", {*error.detail});
        return L10n::t("对方暂时无法共享屏幕。");
    }
    if (auto legacy = localizedLegacyReason(error.reason, {"所选显示器暂时无法采集", "Orvane 尚未获得屏幕录制权限"})) {
        return *legacy;
    }
    return L10n::t("对方画面采集失败：%@。请在对方 Mac 的「系统设置 > 隐私与安全性 > 屏幕录制」里确认已授权 Orvane",
                   {error.reason});
}
