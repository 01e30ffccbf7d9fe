// The screen description (helloAck), display selection and virtual-display requests of a host
// session. Runs on the server queue; the display side is reached through HostEnvironment and hooks.

#include "CorvexAgent/Common/SystemInfo.h"
#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Display/InputInjector.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexKit/FeatureNegotiation.h"
#include "CorvexKit/MacHighPerformance.h"
#include "Platform/Core/AppInfo.h"
#include "Platform/Crypto/Crypto.h"

#include <algorithm>

void AgentSession::sendScreenInfo() {
    const ScreenSnapshot screen = environment_.screen ? environment_.screen() : ScreenSnapshot{};
    lastAcknowledgedGeometry_ = screen.current;
    needsDisplayAck_ = false;

    auto features = AgentFeatureNegotiation::negotiate(clientFeatures_, AgentFeatureNegotiation::supported());
    std::optional<uint16_t> quicPort;
    if (features) {
        auto removeAll = [&](std::string_view key) {
            features->erase(std::remove(features->begin(), features->end(), key), features->end());
        };
        const bool wantsLinks = AgentFeatureNegotiation::contains(features, "viewerFault1");
        if (CaseDiagnostics::shared().isEnabled() && wantsLinks) {
            if (!diagnosticLink_) {
                diagnosticLink_ = int64_t(Crypto::randomUniform(2147483647).value_or(0)) + 1;
                CaseDiagnostics::shared().event("sessionLink", *diagnosticLink_, 0);
            }
        } else {
            removeAll("viewerFault1");
            diagnosticLink_.reset();
        }
        if (AgentFeatureNegotiation::contains(features, "quic")) {
            quicPort = callbacks_.quicPortProvider ? callbacks_.quicPortProvider() : std::nullopt;
            if (!quicPort) removeAll("quic");
        }
    }

    int64_t total = int64_t(screen.displays.size());
    int64_t virtuals = 0;
    for (const auto& d : screen.displays) virtuals += d.isVirtual.value_or(false) ? 1 : 0;
    if (diagnosticScreenCounts_ != std::make_pair(total, virtuals)) {
        diagnosticScreenCounts_ = std::make_pair(total, virtuals);
        CaseDiagnostics::shared().event("screenCount", total, virtuals);
    }

    HelloAck ack;
    ack.macName = SystemInfo::computerName();
    ack.screenWidth = screen.current ? int64_t(screen.current->width) : 1920;
    ack.screenHeight = screen.current ? int64_t(screen.current->height) : 1080;
    ack.virtualDisplayActive = screen.virtualDisplayActive;
    ack.displays = screen.displays;
    if (!mediaToken_.empty()) ack.mediaToken = mediaToken_;
    if (environment_.primaryMACAddress) ack.wolMAC = environment_.primaryMACAddress();
    ack.features = features;
    ack.quicPort = quicPort;
    ack.agentVersion = AppInfo::version();
    ack.diagnosticLink = diagnosticLink_;
    if (MacFullscreenFit::isSupported(features)) ack.macFullscreenActive = fullscreenActive_;
    ack.macFullscreenRequestID = fullscreenRequestID_;
    if (MacHighPerformance::isSupported(features)) ack.curtainStatus = curtainStatus_;
    sendControl(ack);
}

void AgentSession::handleSelectDisplay(const SelectDisplay& select) {
    if (environment_.isSelectable && !environment_.isSelectable(select.displayID)) {
        sendScreenInfo();
        return;
    }
    if (fullscreenOperation_ || fullscreenActive_) {
        // Another display gives the fit up (our displays are never mirrored for it here).
        fullscreenOperation_.reset();
        fullscreenActive_ = false;
        fullscreenRequestID_.reset();
        endFullscreenLease();
    }
    const auto previous = environment_.screen ? environment_.screen().current : std::nullopt;
    if (environment_.selectCaptureDisplay) environment_.selectCaptureDisplay(select.displayID);
    if (previous && previous->id == select.displayID) {
        sendScreenInfo();
        return;
    }
    if (auto* input = injector()) input->releasePointerIfHeld();
    report("切换到显示器 %@…", std::to_string(select.displayID));
    sendScreenInfo();
    // The capture follows the new display after a short settle.
    if (environment_.discardPrewarmedContent) environment_.discardPrewarmedContent();
    scheduleScreenResync(0.3, true);
}

void AgentSession::handleVirtualDisplay(const VirtualDisplayRequest& request) {
    int shape = 0;
    if (request.width && request.height && *request.width >= 1 && *request.height >= 1) {
        shape = *request.width < *request.height ? 1 : (*request.width > *request.height ? 2 : 3);
    }
    CaseDiagnostics::shared().event("displayRequest", request.enabled ? 1 : 0, shape);
    if (request.macFullscreen.value_or(false)) {
        if (MacFullscreenFit::isSupported(clientFeatures_)) applyMacFullscreen(request);
        return;
    }
    if (featuresContain(MacFullscreenFit::existingDisplaysOnlyKey)) return;
    report(request.enabled ? "客户端开启虚拟显示器…" : "客户端关闭虚拟显示器…");
    userDisabledVD_ = !request.enabled;
    if (environment_.selectCaptureDisplay) environment_.selectCaptureDisplay(std::nullopt);
    displayRequestInFlight_ = true;
    auto weakSelf = weak();
    auto queue = queue_;
    environment_.mainQueue->async([weakSelf, queue, request] {
        bool changed = false;
        if (auto self = weakSelf.lock(); self && AgentSession::current() == self) {
            changed = VirtualDisplayControl::applyRequest(request).value_or(false);
        }
        queue->async([weakSelf, changed] {
            auto self = weakSelf.lock();
            if (!self) return;
            self->displayRequestInFlight_ = false;
            if (self->closed_) return;
            self->sendScreenInfo();
            if (changed) {
                self->scheduleScreenResync(1.0, true);
            } else {
                self->applyPendingQuality();
            }
        });
    });
}

bool AgentSession::changingDisplay() const {
    return displayRequestInFlight_ || screenChangeDebounce_ != nullptr || fullscreenOperation_.has_value();
}

void AgentSession::scheduleScreenResync(double delay, bool force) {
    if (fullscreenOperation_) return;  // the fit's own completion schedules the resync
    resyncForce_ = resyncForce_ || force;
    if (screenChangeDebounce_) screenChangeDebounce_->cancel();
    auto weakSelf = weak();
    // Repeated calls collapse into one resync, one delay after the last call.
    screenChangeDebounce_ = queue_->asyncAfter(delay, [weakSelf] {
        if (auto self = weakSelf.lock()) self->screenResync();
    });
}

void AgentSession::screenResync() {
    if (closed_ || authState_ != AuthState::authed) return;
    screenChangeDebounce_.reset();
    if (!fullscreenActive_ || !environment_.fullscreenIsActive) {
        finishScreenResync();
        return;
    }
    // The resync goes on once the lease answered.
    askFullscreenLease([](AgentSession& self, bool active) {
        if (!active && self.fullscreenActive_) self.releaseInvalidFullscreen();
        self.finishScreenResync();
    });
}

void AgentSession::finishScreenResync() {
    if (currentScreenGeometry() == captureGeometry_ && !resyncForce_) {
        sendScreenInfo();
        applyPendingQuality();
        return;
    }
    resyncForce_ = false;
    needsDisplayAck_ = true;
    report("显示器配置变化，重启采集…");
    startCapture(qualityChanges_.requested, false, true);
}

void AgentSession::applyMacFullscreen(const VirtualDisplayRequest& request) {
    const uint64_t operation = ++fullscreenOperations_;
    fullscreenOperation_ = operation;
    fullscreenRequestID_.reset();
    if (screenChangeDebounce_) screenChangeDebounce_->cancel();
    screenChangeDebounce_.reset();

    auto weakSelf = weak();
    auto queue = queue_;
    auto finish = [weakSelf, queue, operation, request](bool ok) {
        queue->async([weakSelf, operation, request, ok] {
            auto self = weakSelf.lock();
            if (!self || self->closed_ || self->fullscreenOperation_ != operation) return;
            self->fullscreenOperation_.reset();
            self->fullscreenActive_ = ok;
            self->fullscreenRequestID_ = request.macFullscreenRequestID;
            if (!self->resyncForce_ && self->currentScreenGeometry() == self->captureGeometry_) {
                self->sendScreenInfo();
                self->applyPendingQuality();
                return;
            }
            if (self->environment_.discardPrewarmedContent) self->environment_.discardPrewarmedContent();
            self->scheduleScreenResync(0.05, true);
        });
    };
    auto apply = environment_.fullscreenApply;
    const std::string owner = fullscreenOwner_;
    environment_.mainQueue->async([weakSelf, apply, owner, request, finish] {
        auto self = weakSelf.lock();
        // A session that is no longer current (or a host without the lease) gets a failed fit rather
        // than none: the fit in flight would otherwise hold capture changes back for good.
        if (!self || AgentSession::current() != self || !apply) {
            finish(false);
            return;
        }
        apply(request, owner, finish);
    });
}

void AgentSession::endFullscreenLease() {
    if (!environment_.fullscreenEnd) return;
    auto end = environment_.fullscreenEnd;
    const std::string owner = fullscreenOwner_;
    environment_.mainQueue->async([end, owner] { end(owner); });
}

void AgentSession::releaseInvalidFullscreen() {
    fullscreenActive_ = false;
    endFullscreenLease();
    if (environment_.discardPrewarmedContent) environment_.discardPrewarmedContent();
    sendScreenInfo();
}

void AgentSession::askFullscreenLease(std::function<void(AgentSession&, bool active)> then) {
    auto weakSelf = weak();
    auto queue = queue_;
    auto isActive = environment_.fullscreenIsActive;
    const std::string owner = fullscreenOwner_;
    environment_.mainQueue->async([weakSelf, queue, isActive, owner, then = std::move(then)] {
        const bool active = isActive && isActive(owner);
        queue->async([weakSelf, active, then] {
            auto self = weakSelf.lock();
            if (self && !self->closed_) then(*self, active);
        });
    });
}

void AgentSession::checkFullscreenLease() {
    if (!fullscreenActive_ || fullscreenOperation_ || !environment_.fullscreenIsActive) return;
    askFullscreenLease([](AgentSession& self, bool active) {
        if (!active && self.fullscreenActive_ && !self.fullscreenOperation_) self.releaseInvalidFullscreen();
    });
}
