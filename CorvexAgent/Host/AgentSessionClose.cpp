// Heartbeat answers, the heartbeat watchdog and the close sequence. Runs on the server queue.

#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Display/InputInjector.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexKit/FeatureNegotiation.h"
#include "CorvexKit/MacHighPerformance.h"
#include "Platform/Core/Log.h"

#include <cmath>

namespace AgentSessionPublish {
void setCurrent(const std::shared_ptr<AgentSession>& session, const std::string* peerName);
}

void AgentSession::observeControlClose(CaseControlEnd reason) {
    if (closed_ || diagnosticCloseReason_) return;
    diagnosticCloseReason_ = reason;
    CaseDiagnostics::shared().event("controlClose", int(reason), authState_ == AuthState::authed ? 1 : 0);
}

void AgentSession::sendCursorPosition() {
    if (auto* input = injector()) {
        if (auto position = input->currentNormalizedPosition()) {
            CursorPos cursor;
            cursor.x = position->x;
            cursor.y = position->y;
            sendControl(cursor);
        }
    }
}

void AgentSession::answerHeartbeat() {
    const double now = queue_->now();
    const double gap = now - heartbeat_.lastHeartbeat;
    heartbeat_.beat(now);
    usage_.renew(now, false);
    sendControl(Heartbeat{});
    const bool fresh = captureFresh();
    if (!diagnosticHeartbeatSample_ || now - *diagnosticHeartbeatSample_ >= 10 || gap >= 3.0) {
        CaseDiagnostics::shared().event("heartbeat", int64_t(gap * 1000), fresh ? 1 : 0);
        diagnosticHeartbeatSample_ = now;
    }
    // A capture this session is starting again within its retry budget is not a lost one: on X the
    // switch-off itself moves our display to the root origin, and capture there is a new stream. A
    // start that fails gives the screens back through the failure, one that never runs at the deadline.
    if (physicalOutputOff_ && !fresh && !captureRestarting()) releasePhysicalOutputDuringCaptureFailure();
    CaptureAlive alive;
    alive.alive = fresh;
    sendControl(alive);
    sendCursorPosition();
}

void AgentSession::startHeartbeatWatchdog() {
    heartbeat_.start(queue_->now());
    heartbeatRunning_ = true;
    scheduleHeartbeatTick(++heartbeatTimerGeneration_, physicalOutputOff_ ? 1.0 : 5.0);
}

// A repeating timer made of one-shot work items: a new generation (period change, close) makes
// every older tick do nothing.
void AgentSession::scheduleHeartbeatTick(uint64_t generation, double delay) {
    auto weakSelf = weak();
    queue_->asyncAfter(delay, [weakSelf, generation] {
        auto self = weakSelf.lock();
        if (!self || self->closed_ || generation != self->heartbeatTimerGeneration_) return;
        self->checkHeartbeat();
        if (generation == self->heartbeatTimerGeneration_ && !self->closed_) {
            self->scheduleHeartbeatTick(generation, self->physicalOutputOff_ ? 1.0 : 5.0);
        }
    });
}

void AgentSession::checkHeartbeat() {
    if (closed_) return;
    switch (heartbeat_.check(queue_->now(), physicalOutputOff_)) {
    case HostHeartbeatWatchdog::Check::alive: break;
    case HostHeartbeatWatchdog::Check::draining: {
        auto weakSelf = weak();
        queue_->asyncAfter(2.0, [weakSelf] {
            if (auto self = weakSelf.lock()) self->checkHeartbeat();
        });
        break;
    }
    case HostHeartbeatWatchdog::Check::expired: close(false, heartbeat_.lastHeartbeat); break;
    }
}

void AgentSession::close(bool endedByHost, std::optional<double> ifHeartbeatUnchanged) {
    // The close holds the session until its sequence has run: the listener drops a session it replaces
    // right after asking it to close, and the usage report and the control connection's end must
    // still happen. Only a session already being destroyed has nothing left to close.
    auto self = weak().lock();
    if (!self) return;
    queue_->async([self, endedByHost, ifHeartbeatUnchanged] { self->closeNow(endedByHost, ifHeartbeatUnchanged); });
}

void AgentSession::closeNow(bool endedByHost, std::optional<double> ifHeartbeatUnchanged) {
    const bool authed = authState_ == AuthState::authed;
    // 1. A local stop is remembered even when the session already closed.
    const bool localStop = endedByHost && authed;
    if (localStop) localStops_->record(clientDeviceID_, controlSessionID_);
    if (closed_) return;

    // 3. A conditional close from the watchdog goes ahead only if the viewer is still silent.
    if (ifHeartbeatUnchanged) {
        const double now = queue_->now();
        if (heartbeat_.lastHeartbeat != *ifHeartbeatUnchanged || !heartbeat_.isStale(now, physicalOutputOff_)) return;
        if (!diagnosticCloseReason_) diagnosticCloseReason_ = CaseControlEnd::heartbeatTimeout;
        CaseDiagnostics::shared().event("heartbeat", int64_t((now - *ifHeartbeatUnchanged) * 1000),
                                        captureFresh() ? 1 : 0);
        report("客户端失联，结束会话");
    }
    closed_ = true;

    // 5-6. Usage telemetry.
    const bool failedStart =
        startupFailed_ || diagnosticCloseReason_ == CaseControlEnd::transportFailure ||
        diagnosticCloseReason_ == CaseControlEnd::corrupt || diagnosticCloseReason_ == CaseControlEnd::heartbeatTimeout;
    if (!endedByHost && !clientDeviceID_.empty() && failedStart) usage_.reportFailedStart(controlSessionID_);
    usage_.finish();

    // 7. End reports of an authenticated session.
    if (authed) {
        CaseControlEnd reason = diagnosticCloseReason_.value_or(CaseControlEnd::other);
        auto& diagnostics = CaseDiagnostics::shared();
        if (localStop) {
            reason = CaseControlEnd::hostStop;
            diagnostics.event("hostStop", 0, 0);
        }
        if (mediaConnection_) diagnostics.event("mediaClose", 1, 0);
        if (quicMediaConnection_) diagnostics.event("mediaClose", 2, 0);
        diagnostics.event("sessionEnd", int(reason), int64_t(queue_->now() - diagnosticStart_));
        UsageTelemetry::shared().hostMilestone(HostUsageMilestone::ended(int(reason)));
        if (diagnosticLink_ && diagnostics.isEnabled()) {
            viewerFaultLinks_->ended(int(*diagnosticLink_), clientDeviceID_, queue_->now());
            diagnostics.event("sessionLink", *diagnosticLink_, 0);
        }
        if (reason == CaseControlEnd::transportFailure || reason == CaseControlEnd::corrupt) {
            diagnostics.incident("transportFailure");
        } else if (reason == CaseControlEnd::heartbeatTimeout) {
            diagnostics.incident("heartbeatTimeout");
        }
    }

    // 8. Deadlines and timers.
    if (handshakeDeadline_) handshakeDeadline_->cancel();
    cancelCaptureWork();
    ++captureGeneration_;  // late results of any capture attempt are ignored from here on
    ++heartbeatTimerGeneration_;
    heartbeatRunning_ = false;
    ++performanceTimerGeneration_;
    if (pendingQualityApply_) pendingQualityApply_->cancel();
    pendingQualityApply_.reset();
    if (screenChangeDebounce_) screenChangeDebounce_->cancel();
    screenChangeDebounce_.reset();
    cancelVirtualPreparation();

    // 9. Lock the screen 5 s after an authenticated session, unless another session became current.
    // A lock that did not happen is said in the status line: the user asked for it and must not
    // believe the unattended screen is locked.
    if (authed && environment_.boolSetting && environment_.boolSetting("lockOnDisconnect")) {
        auto lock = environment_.lockScreen;
        auto mainQueue = environment_.mainQueue;
        auto queue = queue_;
        auto onStatus = callbacks_.onStatus;
        mainQueue->asyncAfter(5.0, [lock, queue, onStatus] {
            if (AgentSession::current()) return;
            if (lock && lock()) return;
            Log::error("AgentSession", "could not lock the screen after the session ended");
            if (onStatus) queue->async([onStatus] { onStatus(HostStatus{"未能锁定屏幕", std::nullopt}); });
        });
    }

    // 10. Leave no key or button held on this machine.
    if (injector_) {
        injector_->releasePointerIfHeld();
        injector_->releaseHeldKeys();
    }

    // 11. End capture, and let the screen saver run again; the desktop and screen watchers stop.
    stopCapture();
    activity_.reset();
    if (frontAppWatcher_) frontAppWatcher_->stop();
    if (cursorWatcher_) cursorWatcher_->stop();
    frontAppWatcher_.reset();
    cursorWatcher_.reset();
    screenObserver_.reset();

    // The clipboard watcher stops; the incoming file and the waiting outgoing ones are abandoned.
    endTransfers();

    // 17. Clear the transfer progress in the menu bar.
    environment_.mainQueue->async([] { StatusBarUI::setProgressText(std::nullopt); });

    // 18. Unpublish the session.
    if (AgentSession::current().get() == this) {
        if (MacFullscreenFit::isSupported(clientFeatures_)) endFullscreenLease();
        AgentSessionPublish::setCurrent(nullptr, nullptr);
        const bool manageDisplay = !featuresContain(MacFullscreenFit::existingDisplaysOnlyKey);
        environment_.mainQueue->async([manageDisplay] { VirtualDisplayControl::setSessionActive(false, manageDisplay); });
    }

    // 20. Media connections: QUIC, then TCP.
    if (quicMediaConnection_) {
        auto media = std::move(quicMediaConnection_);
        media->cancel();
    }
    if (mediaConnection_) {
        auto media = std::move(mediaConnection_);
        media->cancel();
    }

    // 21. The control connection: a host stop tells the viewer first.
    if (localStop) {
        AuthFailed failed;
        failed.reason = L10n::t("对方已结束这次远程控制。");
        failed.code = std::string(AuthFailed::codeHostEnded);
        auto frame = ControlMessage(failed).encodedFrame();
        auto connection = connection_;
        if (frame) {
            connection->send(std::move(*frame), [connection](const std::optional<NetError>&) { connection->cancel(); });
            queue_->asyncAfter(2.0, [connection] { connection->cancel(); });
        } else {
            connection->cancel();
        }
    } else {
        connection_->cancel();
    }
    // A question the local user was still asked about this viewer goes with it: whoever answered it
    // now would approve nobody. The status line says why the dialog went.
    if (openQuestion_) {
        const uint64_t ticket = openQuestion_->ticket;
        environment_.mainQueue->async([ticket] { Approval::withdraw(ticket); });
        report("连接请求已撤回：%@", openQuestion_->deviceName);
        openQuestion_.reset();
        return;
    }
    // A viewer refused while resuming leaves its running session, and the status line, as they were.
    if (authed || !resumesRunningSession()) report("等待连接…");
}

void AgentSession::physicalCurtainChanged(PhysicalCurtainStatus status, bool outputOff) {
    auto weakSelf = weak();
    queue_->async([weakSelf, status, outputOff] {
        auto self = weakSelf.lock();
        if (!self || self->closed_ || AgentSession::current() != self) return;
        if (!MacHighPerformance::isSupported(self->clientFeatures_)) return;
        if (outputOff != self->physicalOutputOff_) {
            self->physicalOutputOff_ = outputOff;
            if (self->heartbeatRunning_) {
                self->scheduleHeartbeatTick(++self->heartbeatTimerGeneration_, outputOff ? 1.0 : 5.0);
            }
            if (self->activity_) self->beginStreamingActivity();  // in the form for the outputs' new state
        }
        if (status != self->curtainStatus_) {
            self->curtainStatus_ = status;
            self->sendScreenInfo();
        }
    });
}
