// Capture attempts of a host session: starting one with the negotiated parameters, recognising that
// it works, retrying inside the start budget, and classifying and reporting failures. Runs on the
// server queue; the capture's callbacks carry the generation they were made for and hop back here,
// where a stale generation does nothing.

#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Display/InputInjector.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexKit/FeatureNegotiation.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <utility>

namespace {

constexpr const char* kNotReadyKey = "所选显示器暂时无法采集";

CaptureError notReadyError(std::optional<std::string> detail = std::nullopt) {
    CaptureError error;
    error.reason = L10n::t(kNotReadyKey);
    error.kind = std::string(CaptureError::kindTargetNotReady);
    error.detail = std::move(detail);
    return error;
}

}  // namespace

std::optional<CaptureGeometry> AgentSession::currentScreenGeometry() const {
    return environment_.screen ? environment_.screen().current : std::nullopt;
}

int AgentSession::displayKind(const std::optional<CaptureGeometry>& geometry) const {
    if (!geometry) return 0;
    const auto virtualID = environment_.virtualDisplayID ? environment_.virtualDisplayID() : std::nullopt;
    return virtualID && *virtualID == geometry->id ? 2 : 1;
}

bool AgentSession::captureBudgetExpired() const {
    return captureRecovery_.deadline && queue_->now() >= *captureRecovery_.deadline;
}

void AgentSession::endWithLastFailure() { finishCaptureFailure(lastCaptureFailure_.value_or(notReadyError("CaptureStartupTimeout"))); }

void AgentSession::cancelCaptureWork() {
    if (captureRetryWork_) captureRetryWork_->cancel();
    if (captureDeadlineWork_) captureDeadlineWork_->cancel();
    captureRetryWork_.reset();
    captureDeadlineWork_.reset();
}

void AgentSession::stopCapture() {
    if (capture_) {
        capture_->endCapture(false);
        capture_.reset();
    }
    captureHasFrame_ = false;
}

void AgentSession::beginStreamingActivity() {
    if (!environment_.beginStreamingActivity) return;
    // The new activity begins before the one it replaces ends, so nothing idles in between.
    activity_ = environment_.beginStreamingActivity(physicalOutputOff_ ? StreamingActivityForm::outputsOff
                                                                       : StreamingActivityForm::outputsOn);
}

bool AgentSession::captureFresh() const {
    if (!capture_) return false;
    const auto lifecycle = capture_->lifecycle();
    return lifecycle.state == SessionCapture::State::running && queue_->now() - lifecycle.lastOutputAt < 30;
}

bool AgentSession::captureRestarting() const {
    const bool underWay = captureRetryWork_ || (capture_ && capture_->lifecycle().state == SessionCapture::State::starting);
    return underWay && captureRecovery_.deadline && !captureBudgetExpired();
}

void AgentSession::startCapture(const std::optional<QualityRequest>& request, bool preserveAdaptation, bool retryBacking,
                                PreparedContent preparedContent) {
    // A host bound without a capture (tests of the opening, machines without a screen) streams nothing.
    if (closed_ || authState_ != AuthState::authed || !environment_.makeCapture) return;
    cancelCaptureWork();
    judgeLossAtRetry_ = false;  // a new attempt: the failed one is no longer judged
    captureTargetRemoved_ = false;
    const int64_t generation = ++captureGeneration_;
    const double now = queue_->now();
    if (!captureRecovery_.deadline) {
        captureRecovery_.openBudgetIfNeeded(now);
    } else if (*captureRecovery_.deadline <= now) {
        endWithLastFailure();
        return;
    }

    const auto snapshot = currentScreenGeometry();
    CaseDiagnostics::shared().event("captureStart", displayKind(snapshot), generation);
    // A button held on the old display must not stay down on the new one.
    if (!snapshot || !captureGeometry_ || snapshot->id != captureGeometry_->id) {
        if (auto* input = injector()) input->releasePointerIfHeld();
    }
    stopCapture();
    captureGeometry_ = snapshot;
    armCaptureDeadline(*captureRecovery_.deadline, generation);

    if (pendingQualityApply_) pendingQualityApply_->cancel();
    pendingQualityApply_.reset();
    qualityChanges_.captureStarted();

    if (!activity_) beginStreamingActivity();

    const ResolvedQuality resolved = resolveQuality(request);
    adaptiveEnabled_ = request ? request->adaptive : true;
    requestedBitrate_ = resolved.bitrateMbps;
    if (!preserveAdaptation) {
        currentBitrate_ = resolved.bitrateMbps > 60 ? std::min(resolved.bitrateMbps, currentBitrate_) : resolved.bitrateMbps;
        resolutionTier_ = 0;
        floorCongestedWindows_ = 0;
        tierRecoveryWindows_ = 0;
    }
    currentBitrate_ = std::min(currentBitrate_, resolved.bitrateMbps);
    resetAdaptationWindow();
    videoWindow_.needsKeyframe = true;
    videoWindow_.requestedKeyframe = false;
    requestedFPSClamped_ = resolved.fps;
    requestedLongEdgeClamped_ = resolved.longEdge;
    std::tie(appliedFPS_, appliedLongEdge_) = stepValues(resolutionTier_);
    Log::notice("AgentSession", "stream now " + std::to_string(appliedFPS_) + " fps, long edge " +
                                    std::to_string(appliedLongEdge_) + " (start)");
    videoWindow_.limit = VideoSendWindow::limitForFrameRate(appliedFPS_);
    if (resolved.audioCodec) audioMuted_ = false;

    SessionCaptureSettings settings;
    if (snapshot) settings.displayID = snapshot->id;
    settings.fps = appliedFPS_;
    settings.bitrate = EncoderBitrate{currentBitrate_, requestedBitrate_};
    settings.maxLongEdge = appliedLongEdge_;
    settings.chroma444 = resolved.chroma444;
    settings.measurePerformance = true;
    settings.audioCodec = resolved.audioCodec;
    settings.preparedContent = std::move(preparedContent);
    capture_ = environment_.makeCapture(settings, captureCallbacks(generation));
    if (!capture_) return;

    auto weakSelf = weak();
    auto queue = queue_;
    std::weak_ptr<SessionCapture> weakEngine = capture_;
    capture_->start([weakSelf, queue, weakEngine, generation, retryBacking](bool started) {
        if (!started) return;  // the failure was reported through onFailure, or the attempt ended
        queue->async([weakSelf, weakEngine, generation, retryBacking] {
            auto self = weakSelf.lock();
            if (self && self->captureAttemptIsCurrent(generation)) {
                // A quality change asked for during the start applies now.
                self->applyPendingQuality();
                if (retryBacking) self->awaitSettledBacking(generation);
            } else if (auto engine = weakEngine.lock()) {
                engine->endCapture(false);
            }
        });
    });
}

// After a start on our virtual display in a mode the viewer asked for, the display's backing may
// still change under the stream; once it has settled, capture restarts once on it (the restart itself
// does not wait again).
void AgentSession::awaitSettledBacking(int64_t generation) {
    if (!capture_) return;
    const auto geometry = capture_->activeGeometry();
    if (!geometry) return;
    auto weakSelf = weak();
    auto queue = queue_;
    const uint32_t displayID = geometry->id;
    capture_->contentWithSettledBacking([weakSelf, queue, generation, displayID](PreparedContent content) {
        if (!content) return;
        queue->async([weakSelf, generation, displayID, content = std::move(content)]() mutable {
            if (auto self = weakSelf.lock()) self->settledBackingCheck(generation, displayID, std::move(content));
        });
    });
}

void AgentSession::settledBackingCheck(int64_t generation, uint32_t displayID, PreparedContent content) {
    if (closed_ || generation != captureGeneration_) return;
    if (captureBudgetExpired()) return endWithLastFailure();
    const auto screen = environment_.screen ? environment_.screen() : ScreenSnapshot{};
    const auto virtualID = environment_.virtualDisplayID ? environment_.virtualDisplayID() : std::nullopt;
    const bool modeRequested = environment_.virtualModeRequested && environment_.virtualModeRequested();
    if (!screen.current || screen.current->id != displayID || virtualID != displayID || !modeRequested) return;
    if (screenChangeDebounce_) {
        resyncForce_ = true;  // the pending resync restarts capture anyway
    } else if (!changingDisplay()) {
        needsDisplayAck_ = true;
        startCapture(qualityChanges_.requested, true, false, std::move(content));
    }
}

SessionCaptureCallbacks AgentSession::captureCallbacks(int64_t generation) {
    auto weakSelf = weak();
    auto queue = queue_;
    // Runs `body` on the session queue while the attempt is still the current one.
    auto hop = [weakSelf, queue, generation](auto body) {
        queue->async([weakSelf, generation, body = std::move(body)]() mutable {
            auto self = weakSelf.lock();
            if (!self || self->closed_ || generation != self->captureGeneration_) return;
            body(*self);
        });
    };
    SessionCaptureCallbacks callbacks;
    callbacks.onFailure = [hop, generation](const SessionCaptureFailure& failure) {
        hop([failure, generation](AgentSession& self) {
            if (const auto* stream = std::get_if<CaptureStreamError>(&failure);
                stream && CaptureRecoveryPolicy::disposition(*stream) ==
                              CaptureRecoveryPolicy::FailureDisposition::targetRemoved) {
                return self.captureTargetRemoved();
            }
            if (!self.captureRecovery_.deadline) {
                self.captureRecovery_.openBudgetIfNeeded(self.queue_->now());
                self.armCaptureDeadline(*self.captureRecovery_.deadline, generation);
            }
            self.handleCaptureFailure(failure, generation);
        });
    };
    callbacks.onConfig = [hop](const VideoConfig& config) {
        hop([config](AgentSession& self) {
            if (self.captureBudgetExpired()) return self.endWithLastFailure();
            self.captureConfig(config);
        });
    };
    callbacks.onFrame = [hop](Bytes wireFrame, bool isKeyframe) {
        hop([wireFrame = std::move(wireFrame), isKeyframe](AgentSession& self) {
            if (self.captureBudgetExpired()) return self.endWithLastFailure();
            if (self.acceptCaptureFrame()) self.sendVideo(wireFrame, isKeyframe);
        });
    };
    callbacks.onAudioConfig = [hop](const AudioConfig& config) {
        hop([config](AgentSession& self) {
            if (self.captureBudgetExpired()) return self.endWithLastFailure();
            self.sendControl(config);
        });
    };
    callbacks.onAudioPacket = [hop](const AudioFramePacket& packet) {
        hop([packet](AgentSession& self) {
            if (self.captureBudgetExpired()) return self.endWithLastFailure();
            self.sendAudioPacket(packet);
        });
    };
    return callbacks;
}

void AgentSession::captureConfig(const VideoConfig& config) {
    if (capture_) {
        if (auto active = capture_->activeGeometry()) captureGeometry_ = active;
    }
    if (captureGeometry_ != currentScreenGeometry()) {
        // Frames wait for the geometry too; should it come back without a restart, the description
        // goes ahead of the next key frame.
        videoConfig_ = config;
        describedRoute_.reset();
        scheduleScreenResync(0.05, false);
        return;
    }
    if (needsDisplayAck_ || captureGeometry_ != lastAcknowledgedGeometry_) sendScreenInfo();
    settleDisplayStatus();
    if (CaseDiagnostics::shared().isEnabled()) recordStreamContext();
    describeVideoStream(config);
}

void AgentSession::recordStreamContext() {
    if (!capture_) return;
    if (const auto counters = capture_->performanceCounters()) {
        const auto output = counters->observedOutput();
        auto& diagnostics = CaseDiagnostics::shared();
        diagnostics.event("streamConfig", output.width, output.height);
        diagnostics.event("streamFormat", output.codec, output.chroma);
        diagnostics.event("streamTransport", quicMediaConnection_ ? 3 : mediaConnection_ ? 2 : 1, output.targetKbps);
        // The route's path: its interface kind, and whether it is expensive or constrained.
        const auto path = mediaRoute() ? mediaRoute()->currentPath() : std::nullopt;
        int64_t kind = -1, flags = 255;
        if (path) {
            kind = path->usesInterfaceType(InterfaceType::wifi)            ? 1
                   : path->usesInterfaceType(InterfaceType::wiredEthernet) ? 2
                   : path->usesInterfaceType(InterfaceType::cellular)      ? 3
                   : path->usesInterfaceType(InterfaceType::loopback)      ? 4
                                                                            : 0;
            flags = (path->expensive ? 1 : 0) | (path->constrained ? 2 : 0);
        }
        diagnostics.event("streamPath", kind, flags);
        diagnostics.event("streamBacklog", videoWindow_.pendingOn(videoWindow_.route), windowDropped_);
    }
}

bool AgentSession::acceptCaptureFrame() {
    if (!capture_) return false;
    const auto active = capture_->activeGeometry();
    if (active != currentScreenGeometry()) return false;
    const auto lifecycle = capture_->lifecycle();
    const bool live = lifecycle.state == SessionCapture::State::starting ||
                      (lifecycle.state == SessionCapture::State::running && queue_->now() - lifecycle.lastOutputAt < 30);
    if (!live || captureBudgetExpired()) return false;
    captureRecovery_.closeBudgetOnAcceptedFrame();
    if (diagnosticFirstFrame_ != captureGeneration_) {
        diagnosticFirstFrame_ = captureGeneration_;
        CaseDiagnostics::shared().event("firstFrame", displayKind(active), captureGeneration_);
    }
    if (captureDeadlineWork_) captureDeadlineWork_->cancel();
    captureDeadlineWork_.reset();
    lastCaptureFailure_.reset();
    headlessVDRetried_ = false;
    captureHasFrame_ = true;
    return true;
}

void AgentSession::armCaptureDeadline(double deadline, int64_t generation) {
    auto weakSelf = weak();
    captureDeadlineWork_ = queue_->asyncAfter(std::max(0.0, deadline - queue_->now()), [weakSelf, generation] {
        auto self = weakSelf.lock();
        if (!self || self->closed_ || generation != self->captureGeneration_) return;
        if (self->captureBudgetExpired()) self->endWithLastFailure();
    });
}

bool AgentSession::captureAttemptIsCurrent(int64_t generation) {
    if (closed_ || generation != captureGeneration_) return false;
    if (captureBudgetExpired()) {
        endWithLastFailure();
        return false;
    }
    return true;
}

void AgentSession::retryCapture(const CaptureError& error, int64_t generation) {
    lastCaptureFailure_ = error;
    logCaptureFailure(error, false);
    const auto delay = captureRecovery_.nextRetryDelay(queue_->now());
    if (!delay) return;  // the deadline check ends the attempt
    const auto snapshot = currentScreenGeometry();
    if (captureRetryWork_) captureRetryWork_->cancel();
    auto weakSelf = weak();
    captureRetryWork_ = queue_->asyncAfter(*delay, [weakSelf, generation, error, snapshot] {
        auto self = weakSelf.lock();
        if (!self || self->closed_ || generation != self->captureGeneration_) return;
        if (self->captureBudgetExpired()) return self->endWithLastFailure();
        self->captureRetryWork_.reset();
        if (std::exchange(self->judgeLossAtRetry_, false) && !self->capturedDisplayMoved()) {
            self->releasePhysicalOutputDuringCaptureFailure();
        }
        if (self->currentScreenGeometry() != snapshot) {
            self->scheduleScreenResync(0.05, true);
        } else if (self->changingDisplay()) {
            self->retryCapture(error, generation);
        } else {
            if (self->environment_.discardPrewarmedContent) self->environment_.discardPrewarmedContent();
            self->startCapture(self->qualityChanges_.requested, true, true);
        }
    });
}

bool AgentSession::capturedDisplayMoved() const {
    const auto current = currentScreenGeometry();
    return current && captureGeometry_ && current->id == captureGeometry_->id &&
           (current->rootX != captureGeometry_->rootX || current->rootY != captureGeometry_->rootY);
}

void AgentSession::handleCaptureFailure(const SessionCaptureFailure& failure, int64_t generation) {
    // A stream reads a fixed region of the root window: when the physical outputs go off, our display
    // moves to the root origin and its old stream fails, often before the display listing has seen
    // the move. A stream failure that is retried is judged at the retry (capture was lost unless the
    // display only moved); any other failure gives the screens back at once.
    const auto* streamError = std::get_if<CaptureStreamError>(&failure);
    if (streamError && CaptureRecoveryPolicy::disposition(*streamError) ==
                           CaptureRecoveryPolicy::FailureDisposition::retry) {
        judgeLossAtRetry_ = true;
    } else {
        releasePhysicalOutputDuringCaptureFailure();
    }
    if (const auto* stream = std::get_if<CaptureStreamError>(&failure)) {
        const auto disposition = CaptureRecoveryPolicy::disposition(*stream);
        if (disposition == CaptureRecoveryPolicy::FailureDisposition::permissionDenied) {
            const char* key = "Orvane 尚未获得屏幕录制权限";
            report(key);
            CaptureError error;
            error.reason = L10n::t(key);
            error.kind = std::string(CaptureError::kindRecordingDenied);
            error.detail = HostStatus::diagnostic(stream->domain, stream->code);
            finishCaptureFailure(error);
            return;
        }
        if (disposition == CaptureRecoveryPolicy::FailureDisposition::userStopped) {
            close(true);
            return;
        }
    }
    if (const auto* encoder = std::get_if<EncoderError>(&failure)) {
        if (encoder->kind == EncoderError::Kind::chroma444Unsupported) {
            chroma444Blocked_ = true;
            report("此 Mac 不支持 4:4:4 编码，已回退标准画质");
            startCapture(qualityChanges_.requested, true, true);
            return;
        }
        const char* key = "无法启动视频编码器（%@）";
        const std::string detail = "HEVC encoder " + std::to_string(encoder->status);
        report(key, detail);
        CaptureError error;
        error.reason = L10n::t(key, {detail});
        error.kind = std::string(CaptureError::kindCaptureFailed);
        error.detail = detail;
        finishCaptureFailure(error);
        return;
    }
    if (!captureAttemptIsCurrent(generation)) return;
    checkFullscreenLease();  // a lease that no longer holds is released while the failure is handled
    if (const auto* start = std::get_if<SessionCaptureStartError>(&failure)) {
        if (*start == SessionCaptureStartError::targetNotReady) {
            retryCapture(notReadyError(), generation);
        } else {
            applyNoDisplayRules(notReadyError(), generation);
        }
        return;
    }
    const auto& stream = std::get<CaptureStreamError>(failure);
    const char* key = "无法采集画面（%@）";
    const std::string detail = HostStatus::diagnostic(stream.domain, stream.code);
    CaptureError error;
    error.reason = L10n::t(key, {detail});
    error.kind = std::string(CaptureError::kindCaptureFailed);
    error.detail = detail;
    if (CaptureRecoveryPolicy::disposition(stream) == CaptureRecoveryPolicy::FailureDisposition::retry) {
        retryCapture(error, generation);
        return;
    }
    report(key, detail);
    finishCaptureFailure(error);
}

// Our own display went away because we asked for it (a switch to the standard mode, the display made
// again at the viewer's new size): no failure, and no reason to wait. A display change under way
// restarts capture itself once it is done (the request in flight, the new display being prepared, the
// lease's fit); otherwise capture restarts at once on the display that is the target now.
void AgentSession::captureTargetRemoved() {
    Log::info("DisplayCapture", "Capture target removed as asked: target=" +
                                    std::to_string(captureGeometry_ ? captureGeometry_->id : 0) +
                                    " generation=" + std::to_string(captureGeneration_));
    captureTargetRemoved_ = true;
    if (displayRequestInFlight_ || preparingVirtualID_ || fullscreenOperation_) return;
    scheduleScreenResync(0, true);
}

void AgentSession::applyNoDisplayRules(const CaptureError& notReady, int64_t generation) {
    if (captureGeometry_ != currentScreenGeometry() ||
        (environment_.virtualDisplayID && environment_.virtualDisplayID())) {
        retryCapture(notReady, generation);
        return;
    }
    if (!headlessVDRetried_ && !userDisabledVD_ && !featuresContain(MacFullscreenFit::existingDisplaysOnlyKey)) {
        headlessVDRetried_ = true;
        report("未检测到显示器，正在开启虚拟显示器…");
        auto weakSelf = weak();
        environment_.mainQueue->async([weakSelf] {
            auto self = weakSelf.lock();
            if (self && AgentSession::current() == self) VirtualDisplayControl::enableAuto();
        });
        retryCapture(notReady, generation);
        return;
    }
    if (headlessVDRetried_ && !userDisabledVD_) {
        retryCapture(notReady, generation);
        return;
    }
    const char* key = "未检测到可采集的显示器：请掀开 MacBook 盖子或接一台显示器。";
    report(key);
    CaptureError error;
    error.reason = L10n::t(key);
    error.kind = std::string(CaptureError::kindNoDisplay);
    finishCaptureFailure(error);
}

void AgentSession::finishCaptureFailure(const CaptureError& error) {
    lastCaptureFailure_ = error;
    startupFailed_ = true;
    logCaptureFailure(error, true);
    cancelCaptureWork();
    ++captureGeneration_;
    stopCapture();
    if (screenChangeDebounce_) screenChangeDebounce_->cancel();
    screenChangeDebounce_.reset();
    cancelVirtualPreparation();
    releasePhysicalOutputDuringCaptureFailure();
    sendControl(error);
}

void AgentSession::releasePhysicalOutputDuringCaptureFailure() {
    auto weakSelf = weak();
    environment_.mainQueue->async([weakSelf] {
        if (auto self = weakSelf.lock()) VirtualDisplayControl::didLoseVirtualCapture(self);
    });
}

void AgentSession::logCaptureFailure(const CaptureError& error, bool terminal) {
    const std::string kind = error.kind.value_or(std::string(CaptureError::kindCaptureFailed));
    int code = 0;
    if (kind == CaptureError::kindNoDisplay) code = 1;
    else if (kind == CaptureError::kindTargetNotReady) code = 2;
    else if (kind == CaptureError::kindRecordingDenied) code = 3;
    else if (kind == CaptureError::kindCaptureFailed) code = 4;
    auto& diagnostics = CaseDiagnostics::shared();
    diagnostics.event("captureError", code, terminal ? 1 : 0);
    if (terminal) diagnostics.incident("captureTerminal");
    const double elapsed =
        captureRecovery_.startedAt ? std::max(0.0, queue_->now() - *captureRecovery_.startedAt) : 0.0;
    Log::error("DisplayCapture", "Capture failure kind=" + kind +
                                     " target=" + std::to_string(captureGeometry_ ? captureGeometry_->id : 0) +
                                     " generation=" + std::to_string(captureGeneration_) +
                                     " elapsed=" + std::to_string(elapsed) +
                                     " retry=" + std::to_string(captureRecovery_.retryCount) +
                                     " terminal=" + (terminal ? "true" : "false"));
}
