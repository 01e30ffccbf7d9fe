// The stream's own adaptation while the viewer allows it: the bitrate judged per 2-second window of
// sends, the resolution step when the bitrate sits at its floor, and the frame-rate limit from a
// 1-second performance sample (encoder throughput, sends, the viewer's statistics, CPU and heat).
// Runs on the server queue; changes end in bitrate updates or online changes of the capture.

#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <cmath>

std::pair<int, int> AgentSession::stepValues(int tier) const {
    int fps = requestedFPSClamped_;
    int longEdge = requestedLongEdgeClamped_;
    if (tier >= 1) {
        fps = std::min(fps, 30);
        longEdge = std::min(longEdge, tier >= 2 ? 1440 : 1920);
    }
    if (frameRate_.limit) fps = std::min(fps, *frameRate_.limit);
    if (frameRate_.longEdgeLimit) longEdge = std::min(longEdge, *frameRate_.longEdgeLimit);
    return {fps, longEdge};
}

bool AgentSession::adaptationGate() const {
    if (!capture_) return false;
    const auto lifecycle = capture_->lifecycle();
    if (lifecycle.state != SessionCapture::State::running || queue_->now() - lifecycle.lastOutputAt >= 30) return false;
    return captureHasFrame_ && !qualityChanges_.updating && !qualityChanges_.pending && !changingDisplay();
}

void AgentSession::evaluateAdaptation() {
    if (!adaptiveEnabled_ || !adaptationGate()) return;
    const double now = queue_->now();
    if (now - windowStart_ < 2.0) return;
    const int64_t total = windowSent_ + windowDropped_;
    const double sendTime = windowLatencySamples_ > 0 ? windowSendLatency_ / double(windowLatencySamples_) : 0.0;
    const int64_t dropped = windowDropped_;
    windowStart_ = now;
    windowSent_ = 0;
    windowDropped_ = 0;
    windowSendLatency_ = 0;
    windowLatencySamples_ = 0;
    if (total < 11) return;
    const double dropShare = double(dropped) / double(total);
    if (dropShare > 0.05 || sendTime > 0.08) {
        stableWindows_ = 0;
        applyBitrate(std::max(minBitrate, currentBitrate_ * (dropShare > 0.2 ? 0.5 : 0.7)));
        noteFloorCongestion();
        return;
    }
    if (dropShare <= 0.02 && sendTime < 0.05) {
        floorCongestedWindows_ = 0;
        ++stableWindows_;
        double factor = 1.2;
        if (currentBitrate_ < requestedBitrate_ / 2) {
            factor = 1.35;
        } else if (stableWindows_ < 2) {
            return;
        }
        stableWindows_ = 0;
        if (currentBitrate_ < requestedBitrate_) {
            applyBitrate(std::min(requestedBitrate_, currentBitrate_ * factor));
            return;
        }
        raiseResolutionStep();
    }
    // Between the two: nothing changes, and the healthy streak is kept.
}

void AgentSession::raiseResolutionStep() {
    if (resolutionTier_ <= 0) return;
    if (++tierRecoveryWindows_ < 2) return;
    tierRecoveryWindows_ = 0;
    --resolutionTier_;
    if (resolutionTier_ == 1 && stepValues(1) == std::make_pair(appliedFPS_, appliedLongEdge_)) resolutionTier_ = 0;
    const auto [fps, longEdge] = stepValues(resolutionTier_);
    if (fps == appliedFPS_ && longEdge == appliedLongEdge_) return;
    report("网络恢复，提升画质档位…");
    updateCaptureOnline(fps, longEdge, false);
}

void AgentSession::noteClientStats(const ClientStats& stats) {
    if (!adaptiveEnabled_ || !adaptationGate() || stats.flushes <= 0) return;
    stableWindows_ = 0;
    applyBitrate(std::max(minBitrate, currentBitrate_ * 0.7));
    noteFloorCongestion();
}

void AgentSession::applyBitrate(double mbps) {
    if (mbps == currentBitrate_) return;
    currentBitrate_ = mbps;
    if (!capture_) return;
    const int64_t revision = ++qualityChanges_.bitrateRevision;
    auto weakSelf = weak();
    auto queue = queue_;
    // Weak: the capture keeps this completion until it answers.
    std::weak_ptr<SessionCapture> engine = capture_;
    capture_->updateBitrate(EncoderBitrate{mbps, requestedBitrate_}, [weakSelf, queue, engine, revision](bool ok) {
        queue->async([weakSelf, engine, revision, ok] {
            if (auto self = weakSelf.lock()) self->updateEncoderBitrate(engine.lock(), revision, true, ok);
        });
    });
}

void AgentSession::noteFloorCongestion() {
    if (currentBitrate_ > 4.01) {
        floorCongestedWindows_ = 0;
        return;
    }
    ++floorCongestedWindows_;
    tierRecoveryWindows_ = 0;
    if (floorCongestedWindows_ < 2 || resolutionTier_ > 1) return;
    floorCongestedWindows_ = 0;
    const int next = resolutionTier_ + 1;
    const auto [fps, longEdge] = stepValues(next);
    if (fps == appliedFPS_ && longEdge == appliedLongEdge_) {
        resolutionTier_ = 2;
        return;
    }
    resolutionTier_ = next;
    report("网络拥塞，降低分辨率保流畅…");
    updateCaptureOnline(fps, longEdge, false);
}

void AgentSession::startPerformanceMonitor() {
    const uint64_t generation = ++performanceTimerGeneration_;
    performancePreviousTick_ = queue_->now();
    auto weakSelf = weak();
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [weakSelf, generation, weakTick = std::weak_ptr<std::function<void()>>(tick)] {
        auto self = weakSelf.lock();
        if (!self || self->closed_ || generation != self->performanceTimerGeneration_) return;
        const double now = self->queue_->now();
        const double lag = now - self->performancePreviousTick_ - 1.0;
        self->performancePreviousTick_ = now;
        auto& diagnostics = CaseDiagnostics::shared();
        if (lag >= 0.25 && diagnostics.isEnabled()) {
            diagnostics.event("queueLag", int64_t(std::min(lag * 1000, 2147483647.0)), 0);
            if (lag >= 5) diagnostics.incident("controlQueueStall");
        }
        self->samplePerformance(now);
        if (auto body = weakTick.lock()) self->queue_->asyncAfter(1.0, [body] { (*body)(); });
    };
    // The tick holds itself through the queued work item only; a new generation ends the chain.
    queue_->asyncAfter(1.0, [tick] { (*tick)(); });
}

void AgentSession::samplePerformance(double now) {
    auto viewer = pendingViewerStats_;
    pendingViewerStats_.reset();
    const auto cpu = hostCPU_.sample(environment_.cpuTicks ? environment_.cpuTicks() : std::nullopt);
    const auto ownCPU = ownCPU_.sample(now, environment_.processCPUSeconds ? environment_.processCPUSeconds() : std::nullopt,
                                       environment_.usableProcessors ? environment_.usableProcessors() : 0);
    // Shared: a quality change may retire the encoder on the capture queue meanwhile.
    const auto counters = capture_ ? capture_->performanceCounters() : nullptr;
    if (closed_ || !adaptationGate() || !counters) {
        performanceBaseline_.reset();
        frameRate_.pressureWindows = 0;
        frameRate_.healthyWindows = 0;
        diagnosticPerformance_ = {};
        return;
    }
    if (!performanceBaseline_ || performanceBaseline_->encoderSerial != counters->serial ||
        now - performanceBaseline_->time > 2.5) {
        frameRate_.pressureWindows = 0;
        frameRate_.healthyWindows = 0;
        diagnosticPerformance_ = {};
        (void)counters->drain();
        performanceBaseline_ = PerformanceBaseline{counters->serial, now, framesSentTotal_};
        return;
    }
    const double elapsed = now - performanceBaseline_->time;
    if (elapsed < 0.6) return;
    const auto drained = counters->drain();
    const int64_t sent = framesSentTotal_ - performanceBaseline_->sent;
    performanceBaseline_ = PerformanceBaseline{counters->serial, now, framesSentTotal_};

    std::optional<int64_t> rttMs, decodeFPS, flushes;
    if (viewer) {
        if (viewer->rttMs >= 1 && viewer->rttMs <= 120000) rttMs = viewer->rttMs;
        if (viewer->decodeFPS >= 0 && viewer->decodeFPS <= 1000) decodeFPS = viewer->decodeFPS;
        if (viewer->flushes >= 0 && viewer->flushes <= 10000) flushes = viewer->flushes;
    }
    const double sourceFPS = double(drained.sourceFrames) / elapsed;
    const double sentFPS = double(sent) / elapsed;
    auto& diagnostics = CaseDiagnostics::shared();
    if (diagnostics.isEnabled()) {
        const auto problems =
            diagnosticPerformance_.observe(now, rttMs, decodeFPS, flushes, drained.meanEncodeMs, sourceFPS, appliedFPS_);
        if (problems) recordStreamContext();
        CaseDiagnostics::PerformanceSample sample;
        sample.rttMs = rttMs;
        sample.decodeFPS = decodeFPS;
        sample.flushes = flushes;
        sample.encodeMs = drained.meanEncodeMs;
        sample.activeSourceFPS = sourceFPS;
        sample.sentFPS = sentFPS;
        sample.targetFPS = appliedFPS_;
        sample.stallSignals = problems;
        sample.systemCPUFraction = cpu;
        sample.fpsCeiling = requestedFPSClamped_;
        diagnostics.recordPerformance(sample);
    }
    const auto output = counters->observedOutput();
    Log::debug("AgentSession", "performance: source " + std::to_string(sourceFPS) + "/s, sent " + std::to_string(sentFPS) +
                                   "/s, encode " + std::to_string(drained.meanEncodeMs.value_or(-1)) + " ms (slow " +
                                   std::to_string(drained.slowEncodeMs.value_or(-1)) + "), cpu " +
                                   std::to_string(cpu.value_or(-1)) + ", own " + std::to_string(ownCPU.value_or(-1)) +
                                   ", stream " + std::to_string(appliedFPS_) + " fps");
    frameRateStep(sourceFPS, sentFPS, drained.meanEncodeMs, drained.slowEncodeMs, cpu, decodeFPS, flushes,
                  std::max(output.width, output.height), ownCPU, now);
}

void AgentSession::frameRateStep(double sourceFPS, double sentFPS, std::optional<double> encodeMs,
                                 std::optional<double> slowEncodeMs, std::optional<double> cpu,
                                 std::optional<int64_t> decodeFPS, std::optional<int64_t> flushes,
                                 int encodedLongEdge, std::optional<double> ownCPU, double now) {
    const double A = appliedFPS_;
    const int ceiling = resolutionTier_ >= 1 ? std::min(requestedFPSClamped_, 30) : requestedFPSClamped_;
    if (A < 1 || A > ceiling || sourceFPS < 4) {
        frameRate_.pressureWindows = 0;
        frameRate_.healthyWindows = 0;
        return;
    }
    const double effective = std::min(A, sourceFPS);
    const bool viewerBehind = (flushes && *flushes >= 1) || (decodeFPS && double(*decodeFPS) < 0.65 * effective) ||
                              sentFPS < 0.7 * effective;
    const double half = 0.45 * A;
    const bool cpuBusy = cpu && *cpu >= 0.9;
    const int thermal = environment_.thermalState ? environment_.thermalState() : 0;
    const bool hot = thermal >= 2;
    const bool slowEncode = encodeMs && *encodeMs >= std::max(2500 / A, 35.0);
    const bool verySlowEncode = encodeMs && *encodeMs >= 4000 / A;
    const bool encodeBound = encodeMs && *encodeMs >= std::max(3500 / A, 70.0);
    const bool encodeLag = hot || (slowEncode && sourceFPS < 0.9 * A) || verySlowEncode;
    // The encoder's busy share: pictures handed to it times the time each took. Near one it is what
    // holds the stream back (changes wait and are merged) however fast each picture is, and however
    // idle the rest of the machine looks.
    const double busyShare = encodeMs ? sourceFPS * *encodeMs / 1000 : 0;
    const bool saturated = busyShare >= 0.85 && sourceFPS < 0.9 * A;
    // This process's own share of the processors it may use, near all of them while the screen keeps
    // the stream busy: no room is left for the next pictures, nor for the rest of the session. (What
    // other programs take shows in the encode times.)
    const bool cpuBound = ownCPU && *ownCPU >= 0.85 && sourceFPS >= half;
    // The encoder's slow pictures take more than the latency budget leaves it at `rate`: changes reach
    // the viewer late however many pictures a second the host keeps up with. A lower rate only makes
    // them wait longer for their picture; a smaller picture is encoded sooner. Judged while the screen
    // keeps the stream busy, so that a lone large picture on a calm screen does not count.
    auto lateAt = [&](double rate) {
        const auto allowance = AdaptiveFrameRate::encodeAllowanceMs(rate);
        return allowance && slowEncodeMs && *slowEncodeMs > *allowance && sourceFPS >= half;
    };
    // The long edge the encoder's pictures have (the requested one can be larger than the screen).
    const int longEdge = encodedLongEdge > 0 ? std::min(encodedLongEdge, appliedLongEdge_) : appliedLongEdge_;
    // Late pictures are the host's limit only while the picture can still be halved: once halved, a
    // lower rate would not help.
    const bool late = lateAt(A) && !frameRate_.longEdgeLimit && longEdge / 2 >= AdaptiveFrameRate::smallestLongEdge;

    enum class Verdict { pressure, hostBound, headroom };
    auto ordinary = [&] {
        if (sourceFPS < 10) return Verdict::headroom;
        if (viewerBehind) return Verdict::pressure;
        if (sourceFPS < half) return Verdict::headroom;
        return encodeLag ? Verdict::pressure : Verdict::headroom;
    };
    Verdict verdict;
    if ((encodeBound && (cpuBusy || hot)) || saturated || cpuBound || late) {
        verdict = Verdict::hostBound;
    } else if (encodeBound) {
        if (sourceFPS < 10) verdict = Verdict::headroom;
        else if (viewerBehind) verdict = Verdict::pressure;
        else if (sourceFPS >= half && slowEncode && (sourceFPS < 0.9 * A || verySlowEncode)) verdict = Verdict::pressure;
        else verdict = Verdict::headroom;
    } else if (encodeMs && cpuBusy) {
        if (sourceFPS < 10) verdict = Verdict::headroom;
        else if (viewerBehind) verdict = Verdict::pressure;
        else if (sourceFPS < half) verdict = Verdict::headroom;
        else if (*encodeMs >= 1500 / A) verdict = Verdict::pressure;
        else verdict = encodeLag ? Verdict::pressure : Verdict::headroom;
    } else {
        verdict = ordinary();
    }

    // Pictures a second the host keeps up with at a long edge, leaving a fifth of its encoder's time
    // and of its processors free: the pictures it made, scaled by how busy the busier of the two was
    // (the encoder at most all of its time), the cost growing with the picture's area. The long edge is
    // the one the encoder's pictures have.
    const double load = std::max(std::min(busyShare, 1.0), ownCPU.value_or(0));
    const bool measured = load >= 0.05;
    auto sustainable = [&](int edge) {
        const double scale = longEdge > 0 ? double(edge) / longEdge : 1.0;
        return sourceFPS * 0.8 / load / (scale * scale);
    };

    if (verdict != Verdict::headroom) {
        frameRate_.healthyWindows = 0;
        // The host's own limits are measured, not guessed: two samples suffice.
        if (++frameRate_.pressureWindows < (verdict == Verdict::hostBound && measured ? 2 : 3)) return;
        int below = 0;
        for (int rate : AdaptiveFrameRate::rates) {
            if (rate < A) below = rate;
        }
        const bool followSource = verdict == Verdict::hostBound || (slowEncode && sourceFPS >= half);
        double target = followSource ? std::ceil(sourceFPS) : A;
        // Stepping to the rate the encoder managed would leave it just as busy.
        if (followSource && measured) target = std::min(target, sustainable(longEdge));
        const int limit = AdaptiveFrameRate::rateAtMost(std::min(target, double(below)));
        // Even 30 frames a second are too many at this size, or its pictures are late at the rate
        // the host can keep: half the picture each way instead, at no more than 30 (the capture
        // itself does not get cheaper).
        const bool tooLate = late || (below > 0 && lateAt(limit));
        if (followSource && measured && (sustainable(longEdge) < std::min(30.0, A) || tooLate) &&
            !frameRate_.longEdgeLimit) {
            const int edge = longEdge / 2;
            if (edge >= AdaptiveFrameRate::smallestLongEdge) {
                const int halvedLimit = AdaptiveFrameRate::rateAtMost(std::min({A, 30.0, sustainable(edge)}));
                if (tooLate) {
                    Log::notice("AgentSession", "encoder's slow pictures take " + std::to_string(int(*slowEncodeMs)) +
                                                    " ms, more than the latency budget leaves them: half the picture");
                }
                frameRate_.fullLongEdge = longEdge;
                frameRate_.failedAt = now;
                frameRate_.longEdgeLimit = edge;
                frameRate_.limit = halvedLimit;
                return applyFrameRateLimits(ceiling);
            }
        }
        if (below == 0) return;
        frameRate_.limit = limit;
        return applyFrameRateLimits(ceiling);
    }

    frameRate_.pressureWindows = 0;
    // A step up must leave the encoder room at the new rate or size, or the next samples step back.
    std::optional<int> largerEdge;
    const int fullLongEdge = std::min(requestedLongEdgeClamped_, frameRate_.fullLongEdge > 0 ? frameRate_.fullLongEdge
                                                                                                : requestedLongEdgeClamped_);
    if (frameRate_.longEdgeLimit) largerEdge = fullLongEdge;
    int next = ceiling;
    for (int rate : AdaptiveFrameRate::rates) {
        if (rate > A && rate < ceiling) {
            next = rate;
            break;
        }
    }
    const bool retried = largerEdge && (*largerEdge < frameRate_.fullLongEdge || now - frameRate_.failedAt >= 60);
    // The larger picture's slow ones, scaled by area, must fit the encoder's share of the latency with
    // a fifth to spare.
    auto inTime = [&](int edge) {
        const auto allowance = AdaptiveFrameRate::encodeAllowanceMs(A);
        if (!allowance || !slowEncodeMs || longEdge <= 0) return true;
        const double scale = double(edge) / longEdge;
        return *slowEncodeMs * scale * scale <= 0.8 * *allowance;
    };
    const bool sizeUp = largerEdge && retried && measured && sustainable(*largerEdge) >= A && inTime(*largerEdge);
    const bool rateUp = frameRate_.limit && A < ceiling && measured && sustainable(longEdge) >= next;
    const bool healthy = (sizeUp || rateUp) && sourceFPS >= 0.85 * A && sentFPS >= 0.85 * effective &&
                         (!decodeFPS || double(*decodeFPS) >= 0.8 * effective) &&
                         *encodeMs < std::max(1800 / A, 30.0) && (!cpu || *cpu < 0.8);
    if (!healthy) {
        frameRate_.healthyWindows = 0;
        return;
    }
    if (++frameRate_.healthyWindows < 12) return;
    if (sizeUp) {
        // Sharpness first: the full picture again, at the same rate.
        frameRate_.longEdgeLimit.reset();
    } else if (next != ceiling) {
        frameRate_.limit = next;
    } else {
        frameRate_.limit.reset();
    }
    applyFrameRateLimits(ceiling);
}

void AgentSession::applyFrameRateLimits(int ceiling) {
    frameRate_.pressureWindows = 0;
    frameRate_.healthyWindows = 0;
    const int fps = frameRate_.limit ? std::min(ceiling, *frameRate_.limit) : ceiling;
    const int longEdge = stepValues(resolutionTier_).second;
    if (fps == appliedFPS_ && longEdge == appliedLongEdge_) return;
    updateCaptureOnline(fps, longEdge, longEdge == appliedLongEdge_);
}
