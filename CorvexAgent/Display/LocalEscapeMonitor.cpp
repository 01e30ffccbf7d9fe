#include "CorvexAgent/Display/LocalEscapeMonitor.h"

#include "Platform/Core/Log.h"
#include "Platform/Gnome/EvdevKeyWatch.h"

LocalEscapeMonitor::WatchFactory LocalEscapeMonitor::systemWatchFactory(DesktopBackend backend) {
    if (backend == DesktopBackend::x11) {
        return [](DispatchQueuePtr queue, std::function<void(const LocalKeyWatch::Event&)> onEscape,
                  std::function<void()> onLost) {
            return LocalKeyWatch::start(std::move(queue), std::move(onEscape), std::move(onLost));
        };
    }
    // Without X the keyboards are read from the kernel's devices, where this user may read them.
    if (backend == DesktopBackend::gnome && EvdevKeyWatch::keyboardReadable()) {
        return [](DispatchQueuePtr queue, std::function<void(const LocalKeyWatch::Event&)> onEscape,
                  std::function<void()> onLost) {
            return EvdevKeyWatch::start(std::move(queue), std::move(onEscape), std::move(onLost));
        };
    }
    return nullptr;
}

std::shared_ptr<LocalEscapeMonitor> LocalEscapeMonitor::create(DispatchQueuePtr mainQueue, WatchFactory factory) {
    return std::shared_ptr<LocalEscapeMonitor>(new LocalEscapeMonitor(std::move(mainQueue), std::move(factory)));
}

LocalEscapeMonitor::LocalEscapeMonitor(DispatchQueuePtr mainQueue, WatchFactory factory)
    : mainQueue_(std::move(mainQueue)), factory_(std::move(factory)) {}

bool LocalEscapeMonitor::start() {
    if (watch_) return enabled_;
    if (!factory_) return false;
    const uint64_t generation = ++generation_;
    std::weak_ptr<LocalEscapeMonitor> weakSelf = weak_from_this();
    auto watch = factory_(
        mainQueue_,
        [weakSelf, generation](const LocalKeyWatch::Event& event) {
            if (auto self = weakSelf.lock()) self->handle(generation, event);
        },
        [weakSelf, generation] {
            if (auto self = weakSelf.lock()) self->watchLost(generation);
        });
    if (!watch) {
        Log::error("LocalKeys", "Local Esc watch unavailable");
        return false;
    }
    watch_ = std::move(watch);
    enabled_ = true;
    return true;
}

void LocalEscapeMonitor::stop() {
    if (hold_) hold_->cancel();
    hold_.reset();
    ++generation_;
    watch_.reset();
    enabled_ = false;
}

void LocalEscapeMonitor::watchLost(uint64_t generation) {
    if (generation != generation_ || !enabled_) return;
    if (hold_) hold_->cancel();
    hold_.reset();
    enabled_ = false;  // not re-created: the owner stops relying on it
    if (onLost) onLost();
}

void LocalEscapeMonitor::handle(uint64_t generation, const LocalKeyWatch::Event& event) {
    if (generation != generation_ || !enabled_) return;
    if (!event.down) {
        if (hold_) hold_->cancel();
        hold_.reset();
        return;
    }
    if (hold_ || event.repeat) return;
    std::weak_ptr<LocalEscapeMonitor> weakSelf = weak_from_this();
    // The check stays in place after it ran, so one press fires at most once.
    hold_ = mainQueue_->asyncAfter(kHoldSeconds, [weakSelf, generation] {
        auto self = weakSelf.lock();
        if (!self || generation != self->generation_ || !self->watch_) return;
        if (self->watch_->isEscapeDown() && self->onHold) self->onHold();
    });
}
