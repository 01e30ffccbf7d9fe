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
#include "Platform/Core/Log.h"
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
    const auto previous = currentDisplayID();
    cancelVirtualPreparation();
    if (environment_.selectCaptureDisplay) environment_.selectCaptureDisplay(select.displayID);
    // Leaving our virtual display: the display side stops keeping the physical outputs off for us.
    const auto virtualID = environment_.virtualDisplayID ? environment_.virtualDisplayID() : std::nullopt;
    if (virtualID != select.displayID) releasePhysicalOutputDuringCaptureFailure();
    if (previous == select.displayID && currentScreenGeometry() == captureGeometry_) {
        sendScreenInfo();
        return;
    }
    if (auto* input = injector()) input->releasePointerIfHeld();
    reportDisplayStatus("切换到显示器 %@…", std::to_string(select.displayID));
    sendScreenInfo();
    // The capture follows the new display after a short settle.
    if (environment_.discardPrewarmedContent) environment_.discardPrewarmedContent();
    scheduleScreenResync(0.3, true);
}

void AgentSession::reportDisplayStatus(const std::string& key, std::optional<std::string> argument) {
    report(key, std::move(argument));
    displayStatusShown_ = true;
}

void AgentSession::settleDisplayStatus() {
    if (!displayStatusShown_ || changingDisplay()) return;
    displayStatusShown_ = false;
    report("已连接：%@", clientDeviceName_);
}

std::optional<uint32_t> AgentSession::currentDisplayID() const {
    const auto geometry = currentScreenGeometry();
    return geometry ? std::optional<uint32_t>(geometry->id) : std::nullopt;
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
    reportDisplayStatus(request.enabled ? "客户端开启虚拟显示器…" : "客户端关闭虚拟显示器…");
    userDisabledVD_ = !request.enabled;
    const auto previous = currentDisplayID();
    if (environment_.followSessionDisplay) {
        environment_.followSessionDisplay(request.enabled);
    } else if (environment_.selectCaptureDisplay) {
        environment_.selectCaptureDisplay(std::nullopt);
    }
    displayRequestInFlight_ = true;
    auto weakSelf = weak();
    auto queue = queue_;
    auto virtualDisplayID = environment_.virtualDisplayID;
    // The display side applies the request on the main queue; the virtual display it leaves behind is
    // read there too, before anything else can replace it.
    environment_.mainQueue->async([weakSelf, queue, request, virtualDisplayID, previous] {
        bool changed = false;
        if (auto self = weakSelf.lock(); self && AgentSession::current() == self) {
            changed = VirtualDisplayControl::applyRequest(request).value_or(false);
        }
        const auto virtualID = virtualDisplayID ? virtualDisplayID() : std::nullopt;
        queue->async([weakSelf, changed, virtualID, previous, enabled = request.enabled] {
            auto self = weakSelf.lock();
            if (!self) return;
            self->displayRequestInFlight_ = false;
            if (self->closed_) return;
            self->virtualDisplayRequestApplied(changed, virtualID, previous, enabled);
        });
    });
}

void AgentSession::virtualDisplayRequestApplied(bool changed, std::optional<uint32_t> virtualID,
                                                std::optional<uint32_t> previousDisplay, bool enabled) {
    if (!changed && currentDisplayID() == previousDisplay && !captureTargetRemoved_) {
        sendScreenInfo();
        applyPendingQuality();
        settleDisplayStatus();
        return;
    }
    const auto recorded = environment_.virtualDisplayID ? environment_.virtualDisplayID() : std::nullopt;
    const auto selected = environment_.selectedDisplay ? environment_.selectedDisplay() : std::nullopt;
    if (enabled && virtualID && virtualID == recorded && !selected) {
        prepareVirtualCapture(*virtualID);
        return;
    }
    cancelVirtualPreparation();
    // The displays take a moment to settle after a change; a capture whose display is gone already
    // shows nothing meanwhile, so it restarts at once.
    scheduleScreenResync(captureTargetRemoved_ ? 0 : 1.0, true);
}

namespace {

constexpr double kVirtualContentPollInterval = 0.1;

// One preparation's poll on the content queue. It stops once cancelled, once the session is gone,
// or once the virtual display is no longer the one it prepares; content it finds hops to `deliver`.
struct VirtualContentPoll {
    std::shared_ptr<TaskSafety> task;
    std::weak_ptr<AgentSession> session;
    DispatchQueuePtr queue;
    uint32_t displayID = 0;
    std::function<std::optional<uint32_t>()> virtualDisplayID;
    std::function<PreparedContent(uint32_t)> content;
    std::function<void(PreparedContent)> deliver;
};

void pollVirtualContent(const std::shared_ptr<const VirtualContentPoll>& poll) {
    if (!poll->task->alive() || poll->session.expired()) return;
    if (!poll->virtualDisplayID || poll->virtualDisplayID() != poll->displayID) return;
    PreparedContent content = poll->content(poll->displayID);
    if (!content) {
        poll->queue->asyncAfter(kVirtualContentPollInterval, [poll] { pollVirtualContent(poll); });
        return;
    }
    if (poll->task->alive()) poll->deliver(std::move(content));
}

}  // namespace

void AgentSession::prepareVirtualCapture(uint32_t displayID) {
    cancelVirtualPreparation();
    preparingVirtualID_ = displayID;
    Log::notice("DisplayCapture", "Preparing virtual display " + std::to_string(displayID));
    // If the display never becomes capturable, this resync cancels the preparation and restarts
    // capture the ordinary way on whatever display is current by then.
    scheduleScreenResync(1.0, true);
    if (!environment_.virtualDisplayContent) return;
    if (!virtualContentQueue_) {
        virtualContentQueue_ = environment_.makeVirtualContentQueue ? environment_.makeVirtualContentQueue()
                                                                    : DispatchQueue::create("corvex.agent.virtual-content");
    }
    auto task = TaskSafety::make();
    virtualContentTask_ = task;
    auto poll = std::make_shared<VirtualContentPoll>();
    poll->task = task;
    poll->session = weak();
    poll->queue = virtualContentQueue_;
    poll->displayID = displayID;
    poll->virtualDisplayID = environment_.virtualDisplayID;
    poll->content = environment_.virtualDisplayContent;
    auto weakSelf = weak();
    auto queue = queue_;
    poll->deliver = [weakSelf, queue, task, displayID](PreparedContent content) {
        queue->async([weakSelf, task, displayID, content = std::move(content)]() mutable {
            if (auto self = weakSelf.lock()) self->virtualContentReady(task, displayID, std::move(content));
        });
    };
    std::shared_ptr<const VirtualContentPoll> start = std::move(poll);
    virtualContentQueue_->async([start] { pollVirtualContent(start); });
}

void AgentSession::virtualContentReady(const std::shared_ptr<TaskSafety>& task, uint32_t displayID,
                                       PreparedContent content) {
    // Only the newest preparation of this display hands over; anything else is left to the resync.
    if (closed_ || !task->alive() || virtualContentTask_ != task || preparingVirtualID_ != displayID) return;
    const auto virtualID = environment_.virtualDisplayID ? environment_.virtualDisplayID() : std::nullopt;
    const bool owned = environment_.isOwnedVirtual && environment_.isOwnedVirtual(displayID);
    if (virtualID != displayID || !owned || currentDisplayID() != displayID) return;
    if (screenChangeDebounce_) screenChangeDebounce_->cancel();
    screenChangeDebounce_.reset();
    resyncForce_ = false;
    cancelVirtualPreparation();
    needsDisplayAck_ = true;
    CaseDiagnostics::shared().event("displayReady", 0, 0);
    Log::notice("DisplayCapture", "Virtual display ready " + std::to_string(displayID));
    startCapture(qualityChanges_.requested, false, true, std::move(content));
}

void AgentSession::cancelVirtualPreparation() {
    if (virtualContentTask_) virtualContentTask_->close();
    virtualContentTask_.reset();
    preparingVirtualID_.reset();
}

bool AgentSession::changingDisplay() const {
    return displayRequestInFlight_ || preparingVirtualID_.has_value() || screenChangeDebounce_ != nullptr ||
           fullscreenOperation_.has_value();
}

void AgentSession::scheduleScreenResync(double delay, bool force) {
    if (fullscreenOperation_) return;  // the fit's own completion schedules the resync
    if (preparingVirtualID_ && !force) return;  // the preparation's own fallback resync is pending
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
    cancelVirtualPreparation();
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
        settleDisplayStatus();
        return;
    }
    resyncForce_ = false;
    needsDisplayAck_ = true;
    // The same display at another place in the root window: content listed before the move (a
    // prewarmed listing) would aim the new stream at the old place.
    if (capturedDisplayMoved() && environment_.discardPrewarmedContent) environment_.discardPrewarmedContent();
    reportDisplayStatus("显示器配置变化，重启采集…");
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
