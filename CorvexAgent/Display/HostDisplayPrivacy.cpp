#include "CorvexAgent/Display/HostDisplayPrivacy.h"

#include "CorvexAgent/Display/DisplayOutputSession.h"
#include "CorvexAgent/Display/DisplayTarget.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "Platform/Core/Log.h"
#include "Platform/Desktop/DesktopBackendProbe.h"

#include <mutex>

namespace {

std::mutex sharedLock;
std::shared_ptr<HostDisplayPrivacy> sharedPrivacy;

}  // namespace

std::shared_ptr<HostDisplayPrivacy> HostDisplayPrivacy::shared() {
    std::lock_guard<std::mutex> hold(sharedLock);
    return sharedPrivacy;
}

void HostDisplayPrivacy::setShared(std::shared_ptr<HostDisplayPrivacy> privacy) {
    std::lock_guard<std::mutex> hold(sharedLock);
    sharedPrivacy = std::move(privacy);
}

HostDisplayPrivacy::Environment HostDisplayPrivacy::systemEnvironment(
    std::shared_ptr<DisplayOutputSession> output, std::shared_ptr<DisplaySystem> displays,
    std::function<std::shared_ptr<AgentSession>()> currentSession,
    std::function<void(const std::shared_ptr<AgentSession>&)> endSession) {
    Environment env;
    env.mainQueue = MainQueue::get();
    env.escape =
        LocalEscapeMonitor::create(env.mainQueue, LocalEscapeMonitor::systemWatchFactory(DesktopBackendProbe::current()));
    env.disableOutputs = [output](uint32_t id, const Layout& layout) { return output->disableOutputs(id, layout); };
    env.restoreOutputs = [output] { return output->restoreOutputs(); };
    env.outputBusy = [output] { return output->outputsMayBeOff(); };
    env.physicalLayoutSnapshot = [] { return OutputWatchdog::physicalLayoutSnapshot(); };
    env.currentID = [] { return DisplayTarget::currentID(); };
    env.virtualID = [] { return DisplayTarget::virtualID(); };
    env.isOwnedVirtual = [](DisplayID id) { return DisplayTarget::isOwnedVirtual(id); };
    env.display = [displays](DisplayID id) -> std::optional<DisplayDescription> {
        if (!displays) return std::nullopt;
        return displays->display(id);
    };
    env.currentSession = std::move(currentSession);
    env.endSession = std::move(endSession);
    return env;
}

std::shared_ptr<HostDisplayPrivacy> HostDisplayPrivacy::create(Environment environment) {
    std::shared_ptr<HostDisplayPrivacy> privacy(new HostDisplayPrivacy(std::move(environment)));
    privacy->installEscapeCallbacks();
    return privacy;
}

HostDisplayPrivacy::HostDisplayPrivacy(Environment environment) : environment_(std::move(environment)) {}

void HostDisplayPrivacy::installEscapeCallbacks() {
    if (!environment_.escape) return;
    std::weak_ptr<HostDisplayPrivacy> weakSelf = weak_from_this();
    environment_.escape->onHold = [weakSelf] {
        if (auto self = weakSelf.lock()) self->escapeHeld();
    };
    environment_.escape->onLost = [weakSelf] {
        if (auto self = weakSelf.lock()) self->escapeLost();
    };
}

void HostDisplayPrivacy::notifyChanged() {
    if (changed) changed();
}

void HostDisplayPrivacy::clearFrameOwner() {
    frameOwner_.reset();
    frameDisplay_.reset();
}

void HostDisplayPrivacy::beginSession(bool keepingVirtual, bool captureLayout) {
    useCurtainForSession_ = false;
    clearFrameOwner();
    if (!keepingVirtual) {
        originalLayout_ = captureLayout && environment_.physicalLayoutSnapshot ? environment_.physicalLayoutSnapshot()
                                                                                : Layout{};
    }
}

void HostDisplayPrivacy::captureOriginalLayoutIfEmpty() {
    if (originalLayout_.empty() && environment_.physicalLayoutSnapshot) {
        originalLayout_ = environment_.physicalLayoutSnapshot();
    }
}

void HostDisplayPrivacy::didSendFrame(DisplayID display, const std::shared_ptr<AgentSession>& owner) {
    if (!owner || !environment_.currentSession || environment_.currentSession() != owner) return;
    if (!environment_.virtualID || environment_.virtualID() != display) return;
    frameOwner_ = owner;
    frameDisplay_ = display;
    notifyChanged();
}

void HostDisplayPrivacy::lostCapture(const std::shared_ptr<AgentSession>& session) {
    if (!session || !environment_.currentSession || environment_.currentSession() != session) return;
    if (outputDisconnected_) useCurtainForSession_ = true;
    clearFrameOwner();
    notifyChanged();
}

bool HostDisplayPrivacy::mayDisconnect(std::optional<DisplayID> virtualID) const {
    if (!virtualID || useCurtainForSession_) return false;
    const auto owner = frameOwner_.lock();
    if (!owner || !environment_.currentSession || environment_.currentSession() != owner) return false;
    if (frameDisplay_ != virtualID) return false;
    if (!environment_.currentID || environment_.currentID() != virtualID) return false;
    if (!environment_.isOwnedVirtual || !environment_.isOwnedVirtual(*virtualID)) return false;
    const auto display = environment_.display ? environment_.display(*virtualID) : std::nullopt;
    if (!display || !display->active || display->mirrored || !display->main) return false;
    return !originalLayout_.empty();
}

void HostDisplayPrivacy::update(bool requested, std::optional<DisplayID> virtualID) {
    if (recoveryRetry_) return;
    if (!requested) {
        [[maybe_unused]] const bool restored = restore();
        return;
    }
    if (mayDisconnect(virtualID)) {
        if (environment_.escape && environment_.escape->start() && environment_.disableOutputs &&
            environment_.disableOutputs(*virtualID, originalLayout_)) {
            outputDisconnected_ = true;
            return;
        }
        Log::notice("DisplayPrivacy", "Physical outputs stay on; the curtain covers them for this session");
        useCurtainForSession_ = true;
        [[maybe_unused]] const bool restored = restore();
        return;
    }
    if (outputDisconnected_) useCurtainForSession_ = true;
    [[maybe_unused]] const bool restored = restore();
}

bool HostDisplayPrivacy::restore() {
    const bool busy = environment_.outputBusy && environment_.outputBusy();
    if (busy || outputDisconnected_) {
        const bool ok = environment_.restoreOutputs && environment_.restoreOutputs();
        outputDisconnected_ = false;
        if (environment_.escape) environment_.escape->stop();
        if (ok) {
            if (recoveryRetry_) recoveryRetry_->cancel();
            recoveryRetry_.reset();
            return true;
        }
        if (recoveryRetry_) return false;
        std::weak_ptr<HostDisplayPrivacy> weakSelf = weak_from_this();
        // Every second, without limit: a physical display must never stay dark.
        recoveryRetry_ = environment_.mainQueue->asyncAfter(kRetrySeconds, [weakSelf] {
            auto self = weakSelf.lock();
            if (!self) return;
            self->recoveryRetry_.reset();
            [[maybe_unused]] const bool restored = self->restore();
            self->notifyChanged();
        });
        return false;
    }
    if (environment_.escape) environment_.escape->stop();
    return true;
}

void HostDisplayPrivacy::escapeHeld() {
    if (!outputDisconnected_) return;
    Log::notice("DisplayPrivacy", "Esc held on the local keyboard; physical outputs return and the session ends");
    useCurtainForSession_ = true;
    const auto owner = frameOwner_.lock();
    [[maybe_unused]] const bool restored = restore();
    notifyChanged();
    if (owner && environment_.currentSession && environment_.currentSession() == owner && environment_.endSession) {
        environment_.endSession(owner);
    }
}

void HostDisplayPrivacy::escapeLost() {
    useCurtainForSession_ = true;
    [[maybe_unused]] const bool restored = restore();
    notifyChanged();
}
