// The session virtual display's own life cycle: create, re-create at another size, remove, confirm the
// requested mode, and re-align arrangement, curtain and capture after each change. Part of
// SessionDisplayOrchestrator; main queue only.

#include "CorvexAgent/Display/SessionDisplayArrangement.h"
#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"
#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "DisplayOutputRecovery/WindowRescue.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr const char* kCaptureCategory = "DisplayCapture";

VirtualDisplayRequest::Configuration resolve(int64_t pixelWidth, int64_t pixelHeight, bool hiDPI)
{
    VirtualDisplayRequest request;
    request.enabled = true;
    request.width = pixelWidth;
    request.height = pixelHeight;
    request.hiDPI = hiDPI;
    return request.resolvedConfiguration();
}

// The size X makes for a configuration: HiDPI displays are point-sized.
std::pair<int, int> displaySize(const VirtualDisplayRequest::Configuration& config)
{
    const int scale = config.hiDPI ? 2 : 1;
    return {int(config.pixelWidth) / scale, int(config.pixelHeight) / scale};
}
}  // namespace

VirtualDisplayRequest::Configuration SessionDisplayOrchestrator::affordableConfiguration(int64_t pixelWidth,
                                                                                        int64_t pixelHeight, bool hiDPI)
{
    const auto config = resolve(pixelWidth, pixelHeight, hiDPI);
    const auto [width, height] = displaySize(config);
    const int longEdge = std::max(width, height);
    if (longEdge <= kMaxLongEdge) return config;
    const double scale = double(kMaxLongEdge) / double(longEdge);
    // Cut down (never rounded up past the limit) to the configuration's step by resolve().
    return resolve(int64_t(std::floor(double(config.pixelWidth) * scale)),
                   int64_t(std::floor(double(config.pixelHeight) * scale)), hiDPI);
}

VirtualDisplayRequest::Configuration SessionDisplayOrchestrator::defaultConfiguration() const
{
    int width = kFallbackPixelWidth;
    int height = kFallbackPixelHeight;
    int64_t largest = 0;
    const auto list = env_.displays ? env_.displays->activeDisplays() : std::nullopt;
    for (const auto& d : list.value_or(std::vector<DisplayDescription>{})) {
        const int64_t area = int64_t(d.bounds.width) * d.bounds.height;
        if (!d.physical || area <= largest) continue;
        largest = area;
        width = d.bounds.width;
        height = d.bounds.height;
    }
    return affordableConfiguration(width, height, false);
}

double SessionDisplayOrchestrator::refreshRate() const
{
    const int asked = env_.viewerFrameRate ? env_.viewerFrameRate() : 0;
    return asked > kDefaultRefreshRate ? std::min(double(asked), kMaxRefreshRate) : kDefaultRefreshRate;
}

void SessionDisplayOrchestrator::retryVirtualMutation(std::function<void()> action)
{
    // Callers cancelled the previous one first.
    pendingVirtualMutation_ = later(kMutationRetryDelay, [action = std::move(action)](SessionDisplayOrchestrator& self) {
        self.pendingVirtualMutation_.reset();
        action();
    });
}

bool SessionDisplayOrchestrator::enableVirtualDisplay(int pixelWidth, int pixelHeight, bool hiDPI,
                                                      bool selectRequestedMode, bool sessionPreparesCapture)
{
    cancel(pendingVirtualMutation_);
    if (terminating_) return false;

    const auto config = affordableConfiguration(pixelWidth, pixelHeight, hiDPI);
    const auto old = DisplayTarget::virtualID();
    const bool guarded = hasVirtualDisplay();  // a rebuild keeps the guard of the first display

    std::weak_ptr<SessionDisplayOrchestrator> weak = weak_from_this();
    auto retryLater = [&] {
        retryVirtualMutation([weak, pixelWidth, pixelHeight, hiDPI, selectRequestedMode] {
            if (auto self = weak.lock()) {
                (void)self->enableVirtualDisplay(pixelWidth, pixelHeight, hiDPI, selectRequestedMode, false);
            }
        });
    };

    if (hasVirtualDisplay()) {
        if (virtualDisplayConfig_ == config) return false;
        // A resize rebuilds the display; that waits until the physical outputs are back on.
        if (awaitingLaunchRecovery_ || !privacyRestore()) {
            retryLater();
            return false;
        }
        if (switchInPlace(config, selectRequestedMode, sessionPreparesCapture)) return true;
        clearFrameOwner();
        if (env_.rescue) env_.rescue->rememberWindows(old);
        if (env_.arrangement) env_.arrangement->noteRebuild(old);
        VirtualDisplayShim::destroy(virtualDisplayHandle_);
        virtualDisplayConfig_.reset();
        DisplayTarget::setVirtualID(std::nullopt);
    } else if (awaitingLaunchRecovery_) {
        retryLater();
        return false;
    }

    if (env_.arrangement) {
        env_.arrangement->cancelPendingRestore();
        env_.arrangement->capturePhysicalSnapshot(DisplayTarget::virtualID());
    }
    if (managesSessionDisplay_ && env_.disconnectLocalDisplays && env_.disconnectLocalDisplays() &&
        env_.privacy.captureOriginalLayoutIfEmpty) {
        env_.privacy.captureOriginalLayoutIfEmpty();  // before our display joins the layout
    }
    if (!guarded && env_.guard.noteLayout) env_.guard.noteLayout();

    std::shared_ptr<VirtualDisplayHandle> handle;
    const DisplayID id = env_.shim ? env_.shim->create(uint32_t(config.pixelWidth), uint32_t(config.pixelHeight),
                                                       config.hiDPI ? 2 : 1, env_.displayName, handle, refreshRate())
                                   : 0;
    if (id != 0 && handle) {
        virtualDisplayHandle_ = handle;
        virtualDisplayConfig_ = config;
        DisplayTarget::setVirtualID(id);
        if (!guarded && env_.guard.start) env_.guard.start(id);
        panel_.virtualDisplayOn = true;
        publishPanel();
        if (selectRequestedMode) recordRequestedMode(id, config);
    } else {
        Log::error(kCaptureCategory, "creating the session virtual display failed; restoring the arrangement");
        virtualDisplayConfig_.reset();
        releaseGuard();
        panel_.virtualDisplayOn = false;
        publishPanel();
        if (env_.arrangement) env_.arrangement->noteRebuildFailed();
    }
    refreshCaptureAfterDisplayChange(sessionPreparesCapture);
    return DisplayTarget::virtualID() != old;
}

void SessionDisplayOrchestrator::recordRequestedMode(DisplayID id, const VirtualDisplayRequest::Configuration& config)
{
    // X has no point scale: a HiDPI display runs its point size, so points and pixels agree.
    const auto [w, h] = displaySize(config);
    const DisplayTarget::SessionVirtualDisplayMode mode{w, h, w, h};
    {
        std::lock_guard lock(DisplayTarget::lock());
        if (DisplayTarget::values().virtualID() == id) DisplayTarget::values().requestedVirtualMode = mode;
    }
    selectSessionDisplayMode(id, mode);
}

bool SessionDisplayOrchestrator::switchInPlace(const VirtualDisplayRequest::Configuration& config,
                                               bool selectRequestedMode, bool sessionPreparesCapture)
{
    const auto id = DisplayTarget::virtualID();
    if (!id || !env_.displays) return false;
    const auto [w, h] = displaySize(config);
    const double rate = refreshRate();
    std::optional<DisplayMode> best;
    for (const auto& m : env_.displays->modes(*id)) {
        if (m.width != w || m.height != h) continue;
        if (!best || std::abs(m.refreshHz - rate) < std::abs(best->refreshHz - rate)) best = m;
    }
    const auto d = env_.displays->display(*id);
    if (!best || !d || !d->active || d->mirrored) return false;
    const DisplayStatus status = env_.displays->apply(DisplayConfiguration().setMode(*id, best->id));
    if (!status.ok()) {
        Log::notice(kCaptureCategory, "Virtual display " + std::to_string(*id) + " refused " + std::to_string(w) + "x" +
                                          std::to_string(h) + " in place (" + status.detail() + "); rebuilding it");
        return false;
    }
    Log::notice(kCaptureCategory, "Virtual display " + std::to_string(*id) + " switched to " + std::to_string(w) + "x" +
                                      std::to_string(h) + " in place");
    clearFrameOwner();
    virtualDisplayConfig_ = config;
    DisplayTarget::setRequestedVirtualMode(std::nullopt);  // the one asked for before is another size
    if (selectRequestedMode) recordRequestedMode(*id, config);
    refreshCaptureAfterDisplayChange(sessionPreparesCapture);
    return true;
}

void SessionDisplayOrchestrator::disableVirtualDisplay()
{
    cancel(pendingVirtualMutation_);
    clearFrameOwner();
    if (!privacyRestore()) {
        // Removing our display while the physical outputs are off would leave the user with no screen.
        retryVirtualMutation([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->disableVirtualDisplay();
        });
        return;
    }
    const auto id = DisplayTarget::virtualID();
    if (env_.rescue) env_.rescue->rememberWindows(id);
    if (env_.arrangement) env_.arrangement->noteTeardown(id);
    VirtualDisplayShim::destroy(virtualDisplayHandle_);
    virtualDisplayConfig_.reset();
    DisplayTarget::setVirtualID(std::nullopt);
    releaseGuard();
    panel_.virtualDisplayOn = false;
    DisplayTarget::setLocallyOwned(false);
    publishPanel();
    if (env_.arrangement) env_.arrangement->scheduleRestoreAfterVirtualDisplayTeardown();
    syncCurtain();
    refreshCaptureAfterDisplayChange(false);
}

void SessionDisplayOrchestrator::selectSessionDisplayMode(DisplayID displayID,
                                                          const DisplayTarget::SessionVirtualDisplayMode& mode)
{
    if (!virtualDisplayHandle_ || !env_.mainQueue) return;
    std::weak_ptr<SessionDisplayOrchestrator> weak = weak_from_this();
    // Weak: a pending check must not keep a replaced display alive.
    std::weak_ptr<VirtualDisplayHandle> handle = virtualDisplayHandle_;
    env_.mainQueue->async([weak, displayID, mode, handle] {
        auto self = weak.lock();
        auto h = handle.lock();
        if (self && h) self->modeCheck(displayID, mode, h, 0, false);
    });
}

void SessionDisplayOrchestrator::modeCheck(DisplayID displayID, DisplayTarget::SessionVirtualDisplayMode mode,
                                           std::shared_ptr<VirtualDisplayHandle> handle, int check, bool switched)
{
    auto notConfirmed = [&] {
        Log::notice(kCaptureCategory, "Virtual display " + std::to_string(displayID) + " did not confirm " +
                                          std::to_string(mode.pixelWidth) + "x" + std::to_string(mode.pixelHeight) +
                                          " pixels; retaining the available mode");
    };
    auto next = [&](bool nowSwitched) {
        if (check + 1 >= kModeChecks) {
            notConfirmed();
            return;
        }
        auto weakHandle = std::weak_ptr<VirtualDisplayHandle>(handle);
        (void)later(kModeCheckInterval, [displayID, mode, weakHandle, check, nowSwitched](SessionDisplayOrchestrator& self) {
            auto h = weakHandle.lock();
            if (!h) return;  // the display was replaced or removed
            self.modeCheck(displayID, mode, h, check + 1, nowSwitched);
        });
    };

    // A newer display, a removal, the end of the session or the local user's ownership stop this quietly.
    if (!managesSessionDisplay_ || DisplayTarget::locallyOwned() || virtualDisplayHandle_ != handle ||
        DisplayTarget::virtualID() != displayID) {
        return;
    }
    auto d = env_.displays ? env_.displays->display(displayID) : std::nullopt;
    if (!d || !d->active || !DisplayTarget::isOwnedVirtual(displayID)) {
        next(switched);
        return;
    }
    if (d->mirrored) return;
    // X has no point scale per display: the pixel size is what the display runs.
    if (d->pixelWidth == mode.pixelWidth && d->pixelHeight == mode.pixelHeight) {
        Log::notice(kCaptureCategory, "Virtual display " + std::to_string(displayID) + " confirmed " +
                                          std::to_string(mode.pointWidth) + "x" + std::to_string(mode.pointHeight) +
                                          " points, " + std::to_string(mode.pixelWidth) + "x" +
                                          std::to_string(mode.pixelHeight) + " pixels");
        return;
    }
    if (!switched) {
        std::optional<DisplayMode> best;
        for (const auto& m : env_.displays->modes(displayID)) {
            if (m.width != mode.pixelWidth || m.height != mode.pixelHeight) continue;
            if (!best || m.refreshHz > best->refreshHz) best = m;
        }
        if (best) {
            auto again = env_.displays->display(displayID);
            if (again && again->mirrored) {
                notConfirmed();
                return;
            }
            DisplayConfiguration change;
            change.setMode(displayID, best->id);
            if (!env_.displays->apply(change).ok()) {
                notConfirmed();
                return;
            }
            switched = true;
        }
    }
    next(switched);
}

void SessionDisplayOrchestrator::refreshCaptureAfterDisplayChange(bool sessionPreparesCapture)
{
    if (env_.invalidatePrewarm) env_.invalidatePrewarm();
    const auto id = DisplayTarget::virtualID();
    (void)later(kRefreshDelay, [id, sessionPreparesCapture](SessionDisplayOrchestrator& self) {
        if (!self.managesSessionDisplay_ || DisplayTarget::virtualID() != id) return;
        if (!DisplayTarget::locallyOwned()) {
            if (auto current = DisplayTarget::virtualID(); current && self.env_.arrangement) {
                self.env_.arrangement->makeVirtualMain(*current);
            }
        }
        self.syncCurtain();
        if (!id || !sessionPreparesCapture) {
            if (self.env_.prewarm) self.env_.prewarm();
        }
    });
}
