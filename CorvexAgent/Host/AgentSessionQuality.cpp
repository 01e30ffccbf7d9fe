// Turning the viewer's quality request into capture parameters, and applying a new request to the
// running capture with the cheapest change that serves it: a bitrate update, an online frame-rate
// and size change, or a restart. At most one online change is in flight; a request that arrives
// meanwhile waits as pending. Runs on the server queue; the capture's completions hop back here.

#include "CorvexAgent/Capture/AudioEncoder.h"
#include "CorvexAgent/Common/MacLANQuality.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexKit/MacHighPerformance.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <cmath>

namespace {
// The smallest long edge the display rules ever ask for; smaller requests (0 or less included)
// would only starve the encoder.
constexpr int64_t kMinimumLongEdge = 960;
constexpr int64_t kMaximumLongEdge = 6144;
constexpr double kStandardCeilingMbps = 60;
}  // namespace

AgentSession::ResolvedQuality AgentSession::resolveQuality(const std::optional<QualityRequest>& request) const {
    ResolvedQuality resolved;
    int64_t fps = 60;
    if (request && request->maxFPS != 0) {
        fps = request->maxFPS;
    } else if (const auto current = currentScreenGeometry(); current && environment_.refreshRate) {
        if (auto rate = environment_.refreshRate(current->id); rate && *rate > 0) fps = int64_t(std::llround(*rate));
    }
    resolved.fps = int(std::clamp<int64_t>(fps, 1, 120));

    const int64_t edge = request ? request->maxLongEdge : 1920;
    resolved.longEdge = int(std::clamp<int64_t>(edge, kMinimumLongEdge, kMaximumLongEdge));

    double ceiling = kStandardCeilingMbps;
    if (request && request->bitrateMbps > kStandardCeilingMbps && request->adaptive &&
        featuresContain(MacHighPerformance::lanQualityKey) && mediaRoute() &&
        MacLANQuality::isDirect(mediaRoute()->currentPath())) {
        ceiling = MacHighPerformance::retinaLANMaxMbps;
    }
    const double bitrate = request ? request->bitrateMbps : 15;
    resolved.bitrateMbps = std::min(std::max(bitrate, 1.0), ceiling);
    if (std::isnan(bitrate)) resolved.bitrateMbps = 15;

    resolved.audioCodec = AudioEncoder::negotiate(request && request->audioCodecs ? *request->audioCodecs
                                                                                : std::vector<std::string>{});
    resolved.chroma444 = request && request->chroma444.value_or(false) && !chroma444Blocked_;
    return resolved;
}

void AgentSession::scheduleQualityApply() {
    if (pendingQualityApply_) pendingQualityApply_->cancel();
    auto weakSelf = weak();
    pendingQualityApply_ = queue_->asyncAfter(0.15, [weakSelf] {
        auto self = weakSelf.lock();
        if (!self || self->closed_ || self->authState_ != AuthState::authed) return;
        self->pendingQualityApply_.reset();
        self->applyPendingQuality();
    });
}

void AgentSession::restartWithRequest(bool preserveAdaptation) {
    startCapture(qualityChanges_.requested, preserveAdaptation, true);
}

void AgentSession::resetAdaptationWindow() {
    windowStart_ = queue_->now();
    windowSent_ = 0;
    windowDropped_ = 0;
    windowSendLatency_ = 0;
    windowLatencySamples_ = 0;
    stableWindows_ = 0;
}

void AgentSession::applyPendingQuality() {
    if (!qualityChanges_.pending || qualityChanges_.updating || changingDisplay()) return;
    if (!capture_) return restartWithRequest(false);
    const auto lifecycle = capture_->lifecycle();
    if (lifecycle.state == SessionCapture::State::starting) return;  // the start applies it once running
    if (lifecycle.state != SessionCapture::State::running || queue_->now() - lifecycle.lastOutputAt >= 30) {
        return restartWithRequest(false);
    }
    const auto& request = qualityChanges_.requested;
    const ResolvedQuality resolved = resolveQuality(request);
    // A codec or chroma change always needs a new capture.
    if (resolved.audioCodec != capture_->audioCodec() || resolved.chroma444 != capture_->chroma444()) {
        return restartWithRequest(false);
    }
    qualityChanges_.pending = false;

    // On a direct local link an adaptive viewer may move its bitrate without losing the adaptation.
    if (request && request->adaptive && adaptiveEnabled_ && featuresContain(MacHighPerformance::lanQualityKey) &&
        resolved.fps == requestedFPSClamped_ && resolved.longEdge == requestedLongEdgeClamped_ &&
        resolved.bitrateMbps != requestedBitrate_) {
        requestedBitrate_ = resolved.bitrateMbps;
        currentBitrate_ = std::min(currentBitrate_, resolved.bitrateMbps);
        const int64_t revision = ++qualityChanges_.bitrateRevision;
        auto weakSelf = weak();
        auto queue = queue_;
        // Weak: the capture keeps this completion until it answers.
        std::weak_ptr<SessionCapture> engine = capture_;
        capture_->updateBitrate(EncoderBitrate{currentBitrate_, resolved.bitrateMbps},
                                [weakSelf, queue, engine, revision](bool ok) {
                                    queue->async([weakSelf, engine, revision, ok] {
                                        if (auto self = weakSelf.lock()) self->updateEncoderBitrate(engine.lock(), revision, true, ok);
                                    });
                                });
        return;
    }

    adaptiveEnabled_ = request ? request->adaptive : true;
    requestedBitrate_ = resolved.bitrateMbps;
    currentBitrate_ = resolved.bitrateMbps > 60 ? std::min(resolved.bitrateMbps, currentBitrate_) : resolved.bitrateMbps;
    resolutionTier_ = 0;
    floorCongestedWindows_ = 0;
    tierRecoveryWindows_ = 0;
    resetAdaptationWindow();
    requestedFPSClamped_ = resolved.fps;
    requestedLongEdgeClamped_ = resolved.longEdge;
    const auto [fps, longEdge] = stepValues(0);
    if (fps == appliedFPS_ && longEdge == appliedLongEdge_) {
        const int64_t revision = ++qualityChanges_.bitrateRevision;
        auto weakSelf = weak();
        auto queue = queue_;
        // Weak: the capture keeps this completion until it answers.
        std::weak_ptr<SessionCapture> engine = capture_;
        capture_->updateBitrate(EncoderBitrate{currentBitrate_, requestedBitrate_},
                                [weakSelf, queue, engine, revision](bool ok) {
                                    queue->async([weakSelf, engine, revision, ok] {
                                        if (auto self = weakSelf.lock()) self->updateEncoderBitrate(engine.lock(), revision, false, ok);
                                    });
                                });
        return;
    }
    updateCaptureOnline(fps, longEdge, false);
}

void AgentSession::updateEncoderBitrate(const SessionCapturePtr& engine, int64_t revision, bool preserveAdaptation, bool ok) {
    if (ok || !engine) return;
    if (closed_ || engine != capture_ || revision != qualityChanges_.bitrateRevision || qualityChanges_.pending ||
        qualityChanges_.updating) {
        return;
    }
    if (changingDisplay()) {
        qualityChanges_.pending = true;
        return;
    }
    restartWithRequest(preserveAdaptation);
}

void AgentSession::updateCaptureOnline(int fps, int longEdge, bool frameRateOnly) {
    if (!capture_) return restartWithRequest(true);
    ++qualityChanges_.bitrateRevision;
    const int64_t operation = ++qualityChanges_.operation;
    qualityChanges_.updating = true;

    auto weakSelf = weak();
    auto queue = queue_;
    auto completion = [weakSelf, queue, operation, fps, longEdge, frameRateOnly](bool ok) {
        queue->async([weakSelf, operation, fps, longEdge, frameRateOnly, ok] {
            auto self = weakSelf.lock();
            if (!self || self->closed_ || !self->qualityChanges_.updating || operation != self->qualityChanges_.operation) {
                return;
            }
            self->qualityChanges_.updating = false;
            if (!ok) {
                if (self->changingDisplay()) {
                    self->qualityChanges_.pending = true;
                } else {
                    self->restartWithRequest(!self->qualityChanges_.pending);
                }
                return;
            }
            self->appliedFPS_ = fps;
            self->appliedLongEdge_ = longEdge;
            Log::notice("AgentSession", "stream now " + std::to_string(fps) + " fps, long edge " + std::to_string(longEdge));
            self->videoWindow_.limit = VideoSendWindow::limitForFrameRate(fps);
            self->applyPendingQuality();
            if (!frameRateOnly) {
                // A new size that leaves the stream silent is repaired by a restart.
                const int64_t baseline = self->framesSentTotal_;
                std::weak_ptr<AgentSession> weak = self;
                self->queue_->asyncAfter(1.5, [weak, operation, baseline] {
                    if (auto session = weak.lock()) session->recoverStalledQualityUpdate(operation, baseline);
                });
            }
        });
    };
    if (frameRateOnly) {
        capture_->updateFrameRate(fps, longEdge, std::move(completion));
    } else {
        capture_->updateQuality(fps, EncoderBitrate{currentBitrate_, requestedBitrate_}, longEdge, std::move(completion));
    }
}

void AgentSession::recoverStalledQualityUpdate(int64_t operation, int64_t baseline) {
    if (closed_ || framesSentTotal_ != baseline || qualityChanges_.updating || operation != qualityChanges_.operation) {
        return;
    }
    if (changingDisplay()) {
        auto weakSelf = weak();
        queue_->asyncAfter(0.25, [weakSelf, operation, baseline] {
            if (auto self = weakSelf.lock()) self->recoverStalledQualityUpdate(operation, baseline);
        });
        return;
    }
    applyPendingQuality();
    if (qualityChanges_.pending || qualityChanges_.updating || operation != qualityChanges_.operation) return;
    restartWithRequest(true);
}
