#include "CorvexAgent/Display/PhysicalDisplayCurtain.h"

#include "CorvexAgent/Display/DisplayTarget.h"

#include <mutex>

namespace {

std::mutex sharedLock;
std::shared_ptr<PhysicalDisplayCurtain> sharedCurtain;

}  // namespace

PhysicalDisplayCurtain::Environment PhysicalDisplayCurtain::systemEnvironment(std::shared_ptr<DisplaySystem> displays) {
    Environment env;
    env.mainQueue = MainQueue::get();
    env.windows = CurtainWindows::create(displays);
    env.virtualID = [] { return DisplayTarget::virtualID(); };
    env.mirrorID = [] { return DisplayTarget::mirrorID(); };
    env.isOwnedVirtual = [](DisplayID id) { return DisplayTarget::isOwnedVirtual(id); };
    env.display = [displays](DisplayID id) -> std::optional<DisplayDescription> {
        if (!displays) return std::nullopt;
        return displays->display(id);
    };
    env.activeDisplays = [displays]() -> std::optional<std::vector<DisplayDescription>> {
        if (!displays) return std::nullopt;
        return displays->activeDisplays();
    };
    return env;
}

std::shared_ptr<PhysicalDisplayCurtain> PhysicalDisplayCurtain::create(Environment environment) {
    return std::shared_ptr<PhysicalDisplayCurtain>(new PhysicalDisplayCurtain(std::move(environment)));
}

std::shared_ptr<PhysicalDisplayCurtain> PhysicalDisplayCurtain::shared() {
    std::lock_guard<std::mutex> hold(sharedLock);
    return sharedCurtain;
}

void PhysicalDisplayCurtain::setShared(std::shared_ptr<PhysicalDisplayCurtain> curtain) {
    std::lock_guard<std::mutex> hold(sharedLock);
    sharedCurtain = std::move(curtain);
}

PhysicalDisplayCurtain::PhysicalDisplayCurtain(Environment environment) : environment_(std::move(environment)) {}

void PhysicalDisplayCurtain::show(std::optional<DisplayID> excluding, const std::string& viewerName) {
    excludedDisplayID_ = excluding;
    viewerName_ = viewerName;
    requested_ = true;
    if (!observing_ && environment_.windows) {
        observing_ = true;
        std::weak_ptr<PhysicalDisplayCurtain> weakSelf = weak_from_this();
        DispatchQueuePtr queue = environment_.mainQueue;
        environment_.windows->observeScreens([weakSelf, queue] {
            queue->async([weakSelf] {
                if (auto self = weakSelf.lock()) self->apply();
            });
        });
    }
    apply();
}

void PhysicalDisplayCurtain::hide() {
    if (!requested_) return;
    requested_ = false;
    if (observing_ && environment_.windows) environment_.windows->observeScreens({});
    observing_ = false;
    removeWindows();
    setStatus(PhysicalCurtainStatus::off);
}

void PhysicalDisplayCurtain::setStatus(PhysicalCurtainStatus status) {
    if (status == status_) return;
    status_ = status;
    if (onStatusChanged) onStatusChanged();
}

void PhysicalDisplayCurtain::removeWindows() {
    if (environment_.windows) {
        for (DisplayID id : windows_) environment_.windows->remove(id);
    }
    windows_.clear();
}

bool PhysicalDisplayCurtain::isOwnOrItsMirror(DisplayID id) const {
    const auto virtualID = environment_.virtualID ? environment_.virtualID() : std::nullopt;
    const auto mirrorID = environment_.mirrorID ? environment_.mirrorID() : std::nullopt;
    if (id != virtualID && id != mirrorID) return false;
    const auto d = environment_.display ? environment_.display(id) : std::nullopt;
    return d && d->hasOwnIdentity();
}

void PhysicalDisplayCurtain::apply() {
    if (!requested_) return;
    const auto screens = environment_.windows ? environment_.windows->screens() : std::vector<CurtainWindows::Screen>{};

    bool applicable = excludedDisplayID_ && environment_.isOwnedVirtual && environment_.isOwnedVirtual(*excludedDisplayID_);
    if (applicable) {
        bool onScreen = false;
        for (const auto& s : screens) onScreen = onScreen || s.id == *excludedDisplayID_;
        const auto excluded = environment_.display ? environment_.display(*excludedDisplayID_) : std::nullopt;
        applicable = onScreen && excluded && !excluded->mirrored;
    }
    if (!applicable) {
        removeWindows();
        setStatus(PhysicalCurtainStatus::unavailable);
        return;
    }

    std::set<DisplayID> covered;
    std::set<DisplayID> shown;
    std::weak_ptr<PhysicalDisplayCurtain> weakSelf = weak_from_this();
    for (const auto& screen : screens) {
        if (isOwnOrItsMirror(screen.id)) continue;
        covered.insert(screen.id);
        windows_.insert(screen.id);
        const bool exact = environment_.windows->cover(screen.id, screen.frame, viewerName_, [weakSelf] {
            auto self = weakSelf.lock();
            if (self && self->onEndSession) self->onEndSession();
        });
        if (exact) shown.insert(screen.id);
    }
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (covered.count(*it)) {
            ++it;
        } else {
            environment_.windows->remove(*it);
            it = windows_.erase(it);
        }
    }

    // Active only when every active physical display has a panel exactly over it.
    std::optional<std::set<DisplayID>> physical;
    if (const auto active = environment_.activeDisplays ? environment_.activeDisplays() : std::nullopt) {
        std::set<DisplayID> ids;
        for (const auto& d : *active) {
            if (!isOwnOrItsMirror(d.id)) ids.insert(d.id);
        }
        if (!ids.empty()) physical = std::move(ids);
    }
    setStatus(physical && *physical == shown ? PhysicalCurtainStatus::active : PhysicalCurtainStatus::unavailable);
}
