#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"

#include "CorvexAgent/Display/SessionDisplayArrangement.h"
#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "DisplayOutputRecovery/WindowRescue.h"
#include "Platform/Core/Log.h"

namespace {
constexpr const char* kCategory = "SessionDisplay";
}

std::shared_ptr<SessionDisplayOrchestrator> SessionDisplayOrchestrator::create(Environment environment)
{
    return std::shared_ptr<SessionDisplayOrchestrator>(new SessionDisplayOrchestrator(std::move(environment)));
}

SessionDisplayOrchestrator::SessionDisplayOrchestrator(Environment environment) : env_(std::move(environment)) {}

SessionDisplayOrchestrator::~SessionDisplayOrchestrator()
{
    cancel(pendingVirtualMutation_);
    cancel(restoreMainWork_);
    cancel(launchRecoveryWork_);
    cancel(windowFitWork_);
}

void SessionDisplayOrchestrator::cancel(WorkItemPtr& work)
{
    if (work) work->cancel();
    work.reset();
}

WorkItemPtr SessionDisplayOrchestrator::later(double seconds, std::function<void(SessionDisplayOrchestrator&)> fn)
{
    if (!env_.mainQueue) return nullptr;
    std::weak_ptr<SessionDisplayOrchestrator> weak = weak_from_this();
    return env_.mainQueue->asyncAfter(seconds, [weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    });
}

void SessionDisplayOrchestrator::publishPanel()
{
    if (env_.panelChanged) env_.panelChanged(panel_);
}

void SessionDisplayOrchestrator::releaseGuard()
{
    if (env_.guard.release) env_.guard.release();
}

bool SessionDisplayOrchestrator::privacyRestore()
{
    return env_.privacy.restore ? env_.privacy.restore() : true;
}

bool SessionDisplayOrchestrator::outputDisconnected() const
{
    return env_.privacy.outputDisconnected ? env_.privacy.outputDisconnected() : false;
}

bool SessionDisplayOrchestrator::canBlankScreens() const
{
    return !env_.privacy.canBlankScreens || env_.privacy.canBlankScreens();
}

void SessionDisplayOrchestrator::clearFrameOwner()
{
    if (env_.privacy.clearFrameOwner) env_.privacy.clearFrameOwner();
}

bool SessionDisplayOrchestrator::applyRequest(const VirtualDisplayRequest& request)
{
    if (!managesSessionDisplay_) return false;
    curtainRequested_ = request.enabled && request.blankPhysical.value_or(false);
    if (curtainRequested_ && !canBlankScreens()) {
        Log::notice(kCategory, "the screens stay uncovered: this desktop has no local Esc watch to end the control");
    }
    bool changed = false;
    if (DisplayTarget::locallyOwned()) {
        changed = false;  // the local user's display: sessions neither resize nor remove it
    } else if (request.enabled) {
        const bool sized = request.width.has_value() && request.height.has_value();
        const auto c = sized ? request.resolvedConfiguration() : defaultConfiguration();
        changed = enableVirtualDisplay(int(c.pixelWidth), int(c.pixelHeight), c.hiDPI, sized, true);
    } else if (hasVirtualDisplay()) {
        disableVirtualDisplay();
        changed = true;
    }
    syncCurtain();
    return changed;
}

void SessionDisplayOrchestrator::enableAuto()
{
    if (!env_.mainQueue) return;
    std::weak_ptr<SessionDisplayOrchestrator> weak = weak_from_this();
    env_.mainQueue->async([weak] {
        auto self = weak.lock();
        if (!self || !self->managesSessionDisplay_ || self->hasVirtualDisplay()) return;
        const auto c = self->defaultConfiguration();
        (void)self->enableVirtualDisplay(int(c.pixelWidth), int(c.pixelHeight), c.hiDPI, false, false);
    });
}

void SessionDisplayOrchestrator::setSessionActive(bool active, bool managesDisplay)
{
    panel_.connected = active;
    panel_.controllerName.reset();
    if (active && env_.session.currentPeerName) panel_.controllerName = env_.session.currentPeerName();
    publishPanel();
    if (!managesDisplay) return;
    if (active) {
        sessionDidBegin();
    } else {
        sessionDidEnd();
    }
}

void SessionDisplayOrchestrator::sessionDidBegin()
{
    cancel(restoreMainWork_);
    cancel(pendingVirtualMutation_);
    if (env_.privacy.beginSession) {
        env_.privacy.beginSession(hasVirtualDisplay(),
                                  env_.disconnectLocalDisplays ? env_.disconnectLocalDisplays() : false);
    }
    managesSessionDisplay_ = true;
    // A display kept from the previous session (its removal was still pending) is reused.
    if (!DisplayTarget::locallyOwned()) {
        if (auto id = DisplayTarget::virtualID(); id && env_.arrangement) env_.arrangement->makeVirtualMain(*id);
    }
}

void SessionDisplayOrchestrator::sessionDidEnd()
{
    cancel(restoreMainWork_);
    cancel(pendingVirtualMutation_);
    cancel(windowFitWork_);
    clearFrameOwner();
    managesSessionDisplay_ = false;
    curtainRequested_ = false;
    syncCurtain();  // outputs back on, curtain down, at once
    restoreMainWork_ = later(kRemoveAfterSessionDelay, [](SessionDisplayOrchestrator& self) {
        self.restoreMainWork_.reset();
        if (self.managesSessionDisplay_ || DisplayTarget::locallyOwned()) return;
        if (!self.hasVirtualDisplay()) {
            // Nothing of ours to take down; a display a crashed run left would otherwise stay for good.
            if (!self.awaitingLaunchRecovery_ && !self.terminating_) self.removeLeftoverVirtualDisplays();
            return;
        }
        self.disableVirtualDisplay();
    });
}

void SessionDisplayOrchestrator::syncCurtain()
{
    bool hide = !(terminating_ || awaitingLaunchRecovery_ || !curtainRequested_ || !managesSessionDisplay_ ||
                  DisplayTarget::locallyOwned() || !hasVirtualDisplay());
    if (hide && !canBlankScreens()) hide = false;
    const bool switchOff = hide && env_.disconnectLocalDisplays && env_.disconnectLocalDisplays();
    const auto virtualID = DisplayTarget::virtualID();
    if (env_.privacy.update) env_.privacy.update(switchOff, virtualID);
    if (hide && !outputDisconnected()) {
        if (env_.curtain.show) {
            env_.curtain.show(virtualID, env_.session.currentPeerName ? env_.session.currentPeerName() : std::string());
        }
    } else if (env_.curtain.hide) {
        env_.curtain.hide();
    }
    reportCurtainStatus();
}

void SessionDisplayOrchestrator::reportCurtainStatus()
{
    const bool off = outputDisconnected();
    PhysicalCurtainStatus status = PhysicalCurtainStatus::active;
    if (!off) {
        status = env_.curtain.status ? env_.curtain.status() : PhysicalCurtainStatus::off;
        if (status == PhysicalCurtainStatus::off && curtainRequested_) status = PhysicalCurtainStatus::unavailable;
    }
    if (env_.session.reportCurtainStatus) env_.session.reportCurtainStatus(status, off);
}

void SessionDisplayOrchestrator::screensChanged()
{
    if (curtainRequested_ && env_.disconnectLocalDisplays && env_.disconnectLocalDisplays()) syncCurtain();
    scheduleWindowFit();
}

void SessionDisplayOrchestrator::scheduleWindowFit()
{
    if (!env_.rescue || !managesSessionDisplay_ || !hasVirtualDisplay() || DisplayTarget::locallyOwned()) return;
    // A change comes in bursts (a resize, then our display made main, then the outputs off): once.
    cancel(windowFitWork_);
    windowFitWork_ = later(kWindowFitDelay, [](SessionDisplayOrchestrator& self) {
        self.windowFitWork_.reset();
        if (self.terminating_ || !self.managesSessionDisplay_ || !self.hasVirtualDisplay() ||
            DisplayTarget::locallyOwned()) {
            return;
        }
        (void)self.env_.rescue->bringInside(DisplayTarget::virtualID());
    });
}

void SessionDisplayOrchestrator::recoverDisplayStateOnLaunch()
{
    cancel(launchRecoveryWork_);
    if (env_.outputs.pending && env_.outputs.pending()) {
        const bool restored = env_.outputs.restoreOutputs ? env_.outputs.restoreOutputs() : false;
        awaitingLaunchRecovery_ = !restored;
        if (!restored) {
            // The arrangement record waits: it only makes sense with every output back on.
            Log::notice(kCategory, "physical outputs are not back yet; retrying display recovery");
            launchRecoveryWork_ = later(kLaunchRecoveryRetryDelay, [](SessionDisplayOrchestrator& self) {
                self.launchRecoveryWork_.reset();
                self.recoverDisplayStateOnLaunch();
            });
            return;
        }
    } else {
        awaitingLaunchRecovery_ = false;
    }
    // X keeps a crashed run's virtual display (and its framebuffer room); it goes once the outputs are
    // back, so the desktop is never left without a screen, and before the recorded arrangement of the
    // physical displays is put back. A session already running keeps the screens as they are.
    if (!managesSessionDisplay_) removeLeftoverVirtualDisplays();
    if (env_.outputs.recoverFullscreenMode) env_.outputs.recoverFullscreenMode();
    if (env_.arrangement) env_.arrangement->recoverSessionRecord();
}

void SessionDisplayOrchestrator::removeLeftoverVirtualDisplays()
{
    if (!env_.displays) return;
    const auto removed = env_.displays->removeLeftoverVirtualDisplays();
    if (!removed) {
        Log::error(kCategory, "could not remove virtual displays left by an earlier run");
        return;
    }
    for (const auto& name : *removed) Log::notice(kCategory, "removed virtual display " + name + " left by an earlier run");
}

void SessionDisplayOrchestrator::setLocalVirtualDisplay(bool on)
{
    if (!on) {
        disableVirtualDisplay();
        return;
    }
    DisplayTarget::setLocallyOwned(true);
    const auto c = defaultConfiguration();
    (void)enableVirtualDisplay(int(c.pixelWidth), int(c.pixelHeight), c.hiDPI, false, false);
    DisplayTarget::setLocallyOwned(hasVirtualDisplay());
    syncCurtain();
}

void SessionDisplayOrchestrator::markTerminating()
{
    terminating_ = true;
    cancel(launchRecoveryWork_);
    cancel(windowFitWork_);
    managesSessionDisplay_ = false;
    curtainRequested_ = false;
    clearFrameOwner();
    syncCurtain();  // terminating: outputs back, curtain down
}

bool SessionDisplayOrchestrator::restoreOutputs()
{
    clearFrameOwner();
    return privacyRestore();
}

void SessionDisplayOrchestrator::hideCurtain()
{
    if (env_.curtain.hide) env_.curtain.hide();
}

void SessionDisplayOrchestrator::restoreArrangementOnTermination()
{
    const auto virtualID = hasVirtualDisplay() ? DisplayTarget::virtualID() : std::nullopt;
    if (env_.rescue) env_.rescue->rememberWindows(virtualID);
    auto destroy = [this] {
        VirtualDisplayShim::destroy(virtualDisplayHandle_);
        virtualDisplayConfig_.reset();
        DisplayTarget::setVirtualID(std::nullopt);
        DisplayTarget::setLocallyOwned(false);
        panel_.virtualDisplayOn = false;
        publishPanel();
    };
    if (env_.arrangement) env_.arrangement->restoreOnTermination(virtualID, destroy);
    if (hasVirtualDisplay()) destroy();  // no arrangement change was due; the display still goes
    releaseGuard();
    if (env_.rescue) env_.rescue->rescueAfterDisplayRemoval(1.0);
}

void SessionDisplayOrchestrator::prepareForQuit()
{
    markTerminating();
    cancelPendingVirtualMutation();
    cancelRestoreMainWork();
    if (!restoreOutputs()) return;  // the output helper keeps its journal; the next launch recovers
    hideCurtain();
    restoreArrangementOnTermination();
}
