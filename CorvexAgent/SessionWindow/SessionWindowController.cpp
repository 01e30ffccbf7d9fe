#include "CorvexAgent/SessionWindow/SessionWindowController.h"

#include <algorithm>
#include <cmath>

std::shared_ptr<SessionWindowController> SessionWindowController::create(std::shared_ptr<SessionWindowSession> session,
                                                                         std::shared_ptr<InputCapture> input,
                                                                         DispatchQueuePtr mainQueue) {
    return std::shared_ptr<SessionWindowController>(
        new SessionWindowController(std::move(session), std::move(input), std::move(mainQueue)));
}

SessionWindowController::SessionWindowController(std::shared_ptr<SessionWindowSession> session,
                                                 std::shared_ptr<InputCapture> input, DispatchQueuePtr mainQueue)
    : session_(std::move(session)), input_(std::move(input)), main_(std::move(mainQueue)) {
    if (!main_) main_ = MainQueue::get();
}

SessionWindowController::~SessionWindowController() { detach(); }

PixelSize SessionWindowController::initialContentSize(std::optional<PixelSize> visibleFrame) {
    double width = 1224, height = 765;
    if (visibleFrame) {
        width = visibleFrame->width * 0.85;
        height = visibleFrame->height * 0.85;
    }
    const double w = std::min(width, 1440.0);
    const double h = height;
    PixelSize size = h < w * 10 / 16 ? PixelSize{h * 16 / 10, h} : PixelSize{w, w * 10 / 16};
    // std::round rounds halves away from zero.
    return {std::round(size.width), std::round(size.height)};
}

void SessionWindowController::attach(SessionWindowView* view, std::shared_ptr<VideoSurface> surface) {
    view_ = view;
    input_->setSession(std::weak_ptr<ViewerInputSession>(session_));
    input_->setForwardsKeyEquivalents(session_->storedForwardShortcuts());
    std::weak_ptr<SessionWindowController> weak = weak_from_this();
    input_->onMouseActivity = [weak](ViewPoint p) {
        if (auto self = weak.lock()) self->noteMouseActivity(p);
    };
    hudObserver_ = hudModel_.observe([weak] {
        if (auto self = weak.lock()) self->hudModelChanged();
    });
    bind();
    session_->setVideoSurface(surface);
    pushDesktopNow();
}

void SessionWindowController::detach() {
    if (sessionObserver_ != 0) session_->removeObserver(sessionObserver_);
    sessionObserver_ = 0;
    if (hudObserver_ != 0) hudModel_.removeObserver(hudObserver_);
    hudObserver_ = 0;
    if (hudHideWork_) hudHideWork_->cancel();
    if (desktopPushWork_) desktopPushWork_->cancel();
    input_->onMouseActivity = nullptr;
    view_ = nullptr;
}

void SessionWindowController::bind() {
    std::weak_ptr<SessionWindowController> weak = weak_from_this();
    sessionObserver_ = session_->observe([weak] {
        if (auto self = weak.lock()) self->apply(false);
    });
    // The current values once, right after subscribing, like every later change.
    main_->async([weak] {
        if (auto self = weak.lock()) self->apply(true);
    });
    session_->setEndedHandler([weak] {
        if (auto self = weak.lock()) self->sessionEnded();
    });
}

void SessionWindowController::apply(bool first) {
    if (!view_) return;
    const auto& p = session_->published();
    const Seen now{p.remoteAspect, p.mode, p.cursorShape, p.macName, p.phase, p.videoReady, p.toast};
    const bool all = first || !seen_;
    const Seen before = seen_.value_or(now);
    seen_ = now;

    // An aspect of 0 or less (not known) reaches neither the input view nor the lock.
    if ((all || now.aspect != before.aspect || now.mode != before.mode) && now.aspect > 0) {
        input_->remoteAspect = now.aspect;
        applyAspectLock();
    }
    if (all || now.cursorShape != before.cursorShape) view_->setCursorShape(now.cursorShape);
    if (all || now.macName != before.macName) view_->setTitle(now.macName);
    const bool phaseChanged = all || !(now.phase == before.phase);
    if (phaseChanged && now.phase.kind != ViewerPhase::connected) input_->clearInputState();
    if (phaseChanged) input_->sessionChanged();
    if (phaseChanged || now.videoReady != before.videoReady) {
        view_->setOverlayVisible(!(now.phase.kind == ViewerPhase::connected && now.videoReady));
    }
    if (phaseChanged && now.phase.kind == ViewerPhase::connected) hudModel_.setVisible(true);
    if (!all && now.toast != before.toast) {
        if (now.toast) {
            hudModel_.setVisible(true);
        } else if (hudModel_.visible() && !hudModel_.pinned() && !pointerNearTop_) {
            scheduleHUDHide(kHUDHideAfterLeave);
        }
    }
    // Toolbar texts (stats, toasts, transfers, displays) follow every change.
    if (view_) view_->refresh();
}

void SessionWindowController::sessionEnded() {
    if (session_->phase().kind == ViewerPhase::failed) return;  // the overlay shows why until the user closes
    closingFromSession_ = true;
    if (view_) view_->close();
}

void SessionWindowController::cancel() {
    if (session_->phase().kind != ViewerPhase::failed) {
        session_->disconnect(true);
    } else if (view_) {
        view_->close();
    }
}

void SessionWindowController::applyAspectLock() {
    if (!view_ || transitioningFullscreen_ || view_->isFullScreen()) return;
    const auto& p = session_->published();
    if (p.mode == ViewerSessionMode::standard && p.remoteAspect > 0) {
        view_->setAspectLock(p.remoteAspect);
    } else {
        // High performance: the remote desktop follows the window, which resizes freely.
        view_->setAspectLock(std::nullopt);
    }
}

void SessionWindowController::pushDesktopNow() {
    cancelDesktopPush();
    if (!view_) return;
    const PixelSize pixels = view_->videoBackingPixels();
    hudModel_.setViewportPixels(pixels);
    session_->updateDesktop(ViewerViewport{pixels.width, pixels.height}, view_->backingScale() > 1);
}

void SessionWindowController::cancelDesktopPush() {
    if (!desktopPushWork_) return;
    desktopPushWork_->cancel();
    desktopPushWork_.reset();
}

void SessionWindowController::scheduleDesktopPush(double after) {
    if (desktopPushWork_) desktopPushWork_->cancel();
    std::weak_ptr<SessionWindowController> weak = weak_from_this();
    desktopPushWork_ = main_->asyncAfter(after, [weak] {
        auto self = weak.lock();
        if (!self || !self->view_ || self->view_->inLiveResize() || self->transitioningFullscreen_) return;
        self->pushDesktopNow();
    });
}

void SessionWindowController::scheduleHUDHide(double after) {
    if (hudHideWork_) hudHideWork_->cancel();
    std::weak_ptr<SessionWindowController> weak = weak_from_this();
    hudHideWork_ = main_->asyncAfter(after, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // A pinned or hovered toolbar stays, and one with a toast under it; the next pointer activity
        // (or the toast's end) schedules a new hide.
        if (self->hudModel_.pinned() || self->hudModel_.hovering() || self->session_->published().toast) return;
        self->hudModel_.setVisible(false);
    });
}

void SessionWindowController::hudModelChanged() {
    // The pointer left the toolbar: out of the window, or back over the input view, whose pointer
    // activity then decides. Either way the toolbar hides like after the pointer left the window.
    const bool hovering = hudModel_.hovering();
    if (wasHovering_ && !hovering) scheduleHUDHide(kHUDHideAfterLeave);
    wasHovering_ = hovering;
    if (view_) view_->refresh();
}

void SessionWindowController::noteMouseActivity(ViewPoint point) {
    pointerNearTop_ = point.y >= 0 && point.y < kHUDZone;
    if (point.y < 0) return scheduleHUDHide(kHUDHideAfterLeave);
    // The picture has the pointer, so the toolbar does not, whether or not it saw the pointer go (a
    // jump from the toolbar into the picture brings it no leave).
    hudModel_.setHovering(false);
    if (pointerNearTop_) {
        hudModel_.setVisible(true);
        if (hudHideWork_) {
            hudHideWork_->cancel();
            hudHideWork_.reset();
        }
        return;
    }
    if (hudModel_.visible() && !hudModel_.pinned()) scheduleHUDHide(kHUDHideAfterRest);
}

SessionHUDActions SessionWindowController::makeActions() {
    std::weak_ptr<SessionWindowController> weak = weak_from_this();
    SessionHUDActions a;
    a.toggleFullScreen = [weak] {
        auto self = weak.lock();
        if (self && self->view_) self->view_->toggleFullScreen();
    };
    a.disconnect = [weak] {
        if (auto self = weak.lock()) self->session_->disconnect(true);
    };
    a.selectDisplay = [weak](uint32_t id) {
        auto self = weak.lock();
        if (!self) return;
        // Another display is shown as it is: the window-sized virtual desktop gives way first.
        if (self->session_->published().mode == ViewerSessionMode::highPerformance) {
            self->session_->setMode(ViewerSessionMode::standard);
        }
        self->session_->selectDisplay(id);
    };
    a.sendFiles = [weak] {
        if (auto self = weak.lock()) self->pickFilesToSend();
    };
    a.setForwardsKeyEquivalents = [weak](bool on) {
        if (auto self = weak.lock()) self->input_->setForwardsKeyEquivalents(on);
    };
    a.setMode = [weak](ViewerSessionMode mode) {
        auto self = weak.lock();
        if (!self) return;
        self->session_->setMode(mode);
        self->applyAspectLock();
        self->pushDesktopNow();
    };
    return a;
}

void SessionWindowController::pickFilesToSend() {
    if (!view_) return;
    std::weak_ptr<SessionWindowController> weak = weak_from_this();
    view_->chooseFiles([weak](std::vector<std::string> files) {
        auto self = weak.lock();
        if (self && !files.empty()) self->session_->sendFiles(files);
    });
}

void SessionWindowController::didResize() {
    if (!view_) return;
    hudModel_.setViewportPixels(view_->videoBackingPixels());
    if (transitioningFullscreen_ || view_->inLiveResize()) return;
    scheduleDesktopPush(kResizePushDelay);
}

void SessionWindowController::didEndLiveResize() { scheduleDesktopPush(kLiveResizePushDelay); }

void SessionWindowController::didChangeBackingProperties() {
    if (!view_) return;
    hudModel_.setViewportPixels(view_->videoBackingPixels());
    scheduleDesktopPush(kQuickPushDelay);
}

void SessionWindowController::willEnterFullScreen() {
    transitioningFullscreen_ = true;
    cancelDesktopPush();
    if (view_) view_->setAspectLock(std::nullopt);
}

void SessionWindowController::didEnterFullScreen() {
    transitioningFullscreen_ = false;
    scheduleDesktopPush(kQuickPushDelay);
}

void SessionWindowController::didFailToEnterFullScreen() {
    transitioningFullscreen_ = false;
    applyAspectLock();
    scheduleDesktopPush(kQuickPushDelay);
}

void SessionWindowController::willExitFullScreen() {
    transitioningFullscreen_ = true;
    cancelDesktopPush();
}

void SessionWindowController::didExitFullScreen() {
    transitioningFullscreen_ = false;
    applyAspectLock();
    scheduleDesktopPush(kQuickPushDelay);
}

void SessionWindowController::didFailToExitFullScreen() {
    transitioningFullscreen_ = false;
    scheduleDesktopPush(kQuickPushDelay);
}

void SessionWindowController::didBecomeKey() {
    if (view_) view_->focusInput();
}

// Keys held while the user switches away would otherwise stick on the remote.
void SessionWindowController::didResignKey() { input_->clearInputState(); }

void SessionWindowController::willClose() {
    if (closed_) return;
    closed_ = true;
    input_->clearInputState();
    cancelDesktopPush();
    // Closing the window is how the user ends a session; a session that ended itself is not told twice.
    if (!closingFromSession_) session_->disconnect(true);
    session_->setVideoSurface(nullptr);
}
