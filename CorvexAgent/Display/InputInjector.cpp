// InputInjector: construction, pointer injection, the raise after a click and the cursor position.
// Scroll is in InputInjectorScroll.cpp, keys, text and gestures in InputInjectorKeys.cpp.

#include "CorvexAgent/Display/InputInjector.h"

#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Display/EventTap.h"
#include "Platform/Desktop/DesktopBackendProbe.h"
#include "Platform/Desktop/DesktopServices.h"
#include "Platform/Desktop/EventPoster.h"
#include "Platform/Desktop/WindowList.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

std::shared_ptr<InputInjector> InputInjector::create(DispatchQueuePtr eventQueue, Environment environment,
                                                     PostEvent postMouse) {
    return std::shared_ptr<InputInjector>(
        new InputInjector(std::move(eventQueue), std::move(environment), std::move(postMouse)));
}

InputInjector::Environment InputInjector::desktopEnvironment(std::shared_ptr<DisplaySystem> system,
                                                             const std::string& displayName) {
    Environment env;
    env.poster = DesktopServices::makeEventPoster(displayName);
    // Window management goes through the X server only on an X desktop: in a GNOME Wayland session the
    // X layer sees none of the desktop's own windows, and the compositor raises what is clicked.
    if (DesktopBackendProbe::current() != DesktopBackend::gnome) {
        env.windows = WindowList::create(displayName);
    } else {
        // Gestures do the desktop's own actions, by the keys its settings bind to them.
        env.gestureKeys = [](SystemGesture gesture) {
            using Action = DesktopServices::DesktopAction;
            switch (gesture) {
            case SystemGesture::missionControl:
            case SystemGesture::appExpose: return DesktopServices::actionKeys(Action::overview);
            case SystemGesture::spaceLeft: return DesktopServices::actionKeys(Action::workspaceLeft);
            case SystemGesture::spaceRight: return DesktopServices::actionKeys(Action::workspaceRight);
            case SystemGesture::showDesktop: return DesktopServices::actionKeys(Action::showDesktop);
            }
            return std::optional<std::vector<std::string>>();
        };
        env.shortcutKeys = [](KeyMap::SystemShortcut shortcut) {
            using Action = DesktopServices::DesktopAction;
            if (shortcut == KeyMap::SystemShortcut::switchAppBackward) {
                return DesktopServices::actionKeys(Action::switchApplicationsBackward);
            }
            return DesktopServices::actionKeys(Action::switchApplications);
        };
    }
    env.capturedDisplayBounds = boundsOfCaptureTarget(std::move(system));
    env.lockScreen = [] { return DesktopServices::lockScreen(); };
    return env;
}

std::shared_ptr<InputInjector> InputInjector::createForDesktop(DispatchQueuePtr eventQueue,
                                                               std::shared_ptr<DisplaySystem> system,
                                                               const std::string& displayName) {
    return create(std::move(eventQueue), desktopEnvironment(std::move(system), displayName));
}

std::function<std::optional<ScreenRect>()> InputInjector::boundsOfCaptureTarget(std::shared_ptr<DisplaySystem> system) {
    return [system = std::move(system)]() -> std::optional<ScreenRect> {
        auto id = DisplayTarget::currentID();
        if (!id || !system) return std::nullopt;
        auto display = system->display(*id);
        if (!display || !display->active) return std::nullopt;
        // Root-window pixels: what XTest places and the pointer query reads. The global bounds differ
        // once the main display is not at the root origin (a virtual display made main to its right).
        const DisplayRect& b = display->rootBounds;
        return ScreenRect{double(b.x), double(b.y), double(b.width), double(b.height)};
    };
}

InputInjector::InputInjector(DispatchQueuePtr eventQueue, Environment environment, PostEvent postMouse)
    : eventQueue_(std::move(eventQueue)), env_(std::move(environment)), postMouse_(std::move(postMouse)) {
    if (!env_.tap) {
        ownTap_ = std::make_shared<EventTap>(env_.poster);
        env_.tap = [tap = ownTap_](const InjectedEvent& event) { tap->post(event); };
    }
    if (!postMouse_) postMouse_ = env_.tap;
    if (!env_.makeQueue) env_.makeQueue = [](std::string label) { return DispatchQueue::create(std::move(label)); };
    if (!env_.mainQueue) env_.mainQueue = MainQueue::get();
    if (!env_.capturedDisplayBounds) env_.capturedDisplayBounds = [] { return std::optional<ScreenRect>(); };
    if (!(env_.scrollPixelsPerClick > 0)) env_.scrollPixelsPerClick = 30;
    if (!(env_.wheelPointsPerClick > 0)) env_.wheelPointsPerClick = 10;
    if (env_.ownProcessID == 0) env_.ownProcessID = int32_t(getpid());
    axQueue_ = env_.makeQueue("corvex.input.ax");
    momentumQueue_ = env_.makeQueue("corvex.input.momentum");
}

InputInjector::~InputInjector() {
    if (scrollPhaseWatchdog_) scrollPhaseWatchdog_->cancel();
    if (keyboardRestore_) keyboardRestore_->cancel();
    // A momentum tick that is already due finds no injector and stops by itself.
    if (env_.poster) env_.poster->restoreKeyboardMapping();
}

void InputInjector::handle(const PointerEvent& pointer, std::optional<ScreenRect> bounds) {
    using Kind = PointerEvent::Kind;
    // A click may move the focus: the text sent before it goes where it was meant to first.
    const bool move = pointer.kind == Kind::move;
    if (waitForText([this, pointer, bounds] { handle(pointer, bounds); }, !move, move)) return;
    if (!bounds) {
        releasePointerIfHeld();
        return;
    }
    if (pointer.kind == Kind::leftUp && !leftButtonDown_) return;
    if (pointer.kind != Kind::move) momentumQueue_->sync([this] { cancelMomentum(); });

    // Peer values: a non-finite number cannot place the pointer; treat it as no movement / no position.
    auto finiteOr = [](std::optional<double> v) -> std::optional<double> {
        return v && std::isfinite(*v) ? v : std::nullopt;
    };
    const std::optional<double> absX = finiteOr(pointer.absX);
    const std::optional<double> absY = finiteOr(pointer.absY);
    const double dx = std::isfinite(pointer.dx) ? pointer.dx : 0;
    const double dy = std::isfinite(pointer.dy) ? pointer.dy : 0;

    // The upper clamp is one short of the edge: relative moves stop on the captured display.
    const ScreenRect& b = *bounds;
    auto clampX = [&](double v) { return std::min(b.maxX() - 1, std::max(b.x, v)); };
    auto clampY = [&](double v) { return std::min(b.maxY() - 1, std::max(b.y, v)); };
    double x = 0, y = 0;
    if (absX && absY) {
        x = clampX(b.x + b.width * *absX);
        y = clampY(b.y + b.height * *absY);
    } else {
        ScreenPoint start{0, 0};
        if (auto cursor = env_.poster ? env_.poster->pointerPosition() : std::nullopt) {
            start = ScreenPoint{double(cursor->x), double(cursor->y)};
        }
        if (!b.contains(start.x, start.y)) {
            start = lastInjected_.value_or(ScreenPoint{b.x + b.width / 2, b.y + b.height / 2});
        }
        x = clampX(start.x + dx);
        y = clampY(start.y + dy);
    }

    const uint64_t flags = EventFlags::from(pointer.modifiers);
    const int64_t pressState = pointer.clickCount && *pointer.clickCount >= 2 ? *pointer.clickCount : 1;

    using Type = InjectedEvent::Type;
    switch (pointer.kind) {
    case Kind::move: {
        InjectedEvent event;
        event.type = leftButtonDown_ ? Type::leftMouseDragged : Type::mouseMoved;
        event.x = x;
        event.y = y;
        event.flags = flags;
        event.setsModifiers = true;
        if (leftButtonDown_ && lastInjected_) {
            event.deltaX = std::llround(x) - std::llround(lastInjected_->x);
            event.deltaY = std::llround(y) - std::llround(lastInjected_->y);
        }
        postMouse_(event);
        break;
    }
    case Kind::leftDown:
        leftButtonDown_ = true;
        postPointer(Type::leftMouseDown, x, y, pressState, flags);
        break;
    case Kind::leftUp:
        leftButtonDown_ = false;
        postPointer(Type::leftMouseUp, x, y, pressState, flags);
        break;
    case Kind::leftClick: {
        postPointer(Type::mouseMoved, x, y, 1, flags);
        const double now = eventQueue_->now();
        clickCount_ = now - lastClickTime_ < multiClickInterval ? clickCount_ + 1 : 1;
        lastClickTime_ = now;
        postPointer(Type::leftMouseDown, x, y, clickCount_, flags);
        postPointer(Type::leftMouseUp, x, y, clickCount_, flags);
        if (env_.windows) {
            std::weak_ptr<InputInjector> weak = weak_from_this();
            axQueue_->async([weak, windows = env_.windows, pid = env_.ownProcessID, point = ScreenPoint{x, y}, b] {
                if (!weak.lock()) return;
                raiseWindowIfNeeded(windows, pid, point, b);
            });
        }
        break;
    }
    case Kind::doubleClick:
        postPointer(Type::mouseMoved, x, y, 1, flags);
        postPointer(Type::leftMouseDown, x, y, 1, flags);
        postPointer(Type::leftMouseUp, x, y, 1, flags);
        postPointer(Type::leftMouseDown, x, y, 2, flags);
        postPointer(Type::leftMouseUp, x, y, 2, flags);
        break;
    case Kind::rightClick:
        postPointer(Type::mouseMoved, x, y, 1, flags);
        postPointer(Type::rightMouseDown, x, y, 1, flags);
        postPointer(Type::rightMouseUp, x, y, 1, flags);
        break;
    }
    lastInjected_ = ScreenPoint{x, y};
}

void InputInjector::postPointer(InjectedEvent::Type type, double x, double y, int64_t clickState, uint64_t flags) {
    InjectedEvent event;
    event.type = type;
    event.x = x;
    event.y = y;
    event.clickState = clickState;
    event.flags = flags;
    event.setsModifiers = true;
    postMouse_(event);
}

void InputInjector::releasePointerIfHeld() {
    if (waitForText([this] { releasePointerIfHeld(); }, false)) return;
    if (!leftButtonDown_) return;
    leftButtonDown_ = false;
    ScreenPoint at{0, 0};
    if (lastInjected_) {
        at = *lastInjected_;
    } else if (auto cursor = env_.poster ? env_.poster->pointerPosition() : std::nullopt) {
        at = ScreenPoint{double(cursor->x), double(cursor->y)};
    }
    InjectedEvent event;
    event.type = InjectedEvent::Type::leftMouseUp;
    event.x = at.x;
    event.y = at.y;
    postMouse_(event);
}

std::optional<ScreenPoint> InputInjector::currentNormalizedPosition() {
    ScreenRect rect = env_.capturedDisplayBounds().value_or(ScreenRect{0, 0, 1920, 1080});
    if (rect.width <= 1) rect = ScreenRect{0, 0, 1920, 1080};
    ScreenPoint location{0, 0};
    if (auto cursor = env_.poster ? env_.poster->pointerPosition() : std::nullopt) {
        location = ScreenPoint{double(cursor->x), double(cursor->y)};
    }
    if (!rect.contains(location.x, location.y)) return std::nullopt;
    auto normalise = [](double v, double origin, double extent) {
        double n = v - origin;
        if (extent > 1) n /= extent;
        return std::clamp(n, 0.0, 1.0);
    };
    return ScreenPoint{normalise(location.x, rect.x, rect.width), normalise(location.y, rect.y, rect.height)};
}

// On "corvex.input.ax". Raises the window under a left click unless it is this program's, already
// in front, part of the desktop shell (panels, the desktop itself) or not an ordinary window.
void InputInjector::raiseWindowIfNeeded(const std::shared_ptr<WindowList>& windows, int32_t ownPID, ScreenPoint point,
                                        ScreenRect bounds) {
    // Clicks near the top edge hit panels and title bars that handle the click themselves.
    if (point.y < bounds.y + raiseTopMargin) return;
    const auto list = windows->windowsFrontToBack();
    auto hit = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.contains(point.x, point.y); });
    if (hit == list.end()) return;
    if (hit->pid && *hit->pid == ownPID) return;
    if (auto active = windows->activeWindow()) {
        // Without _NET_WM_PID only the window itself can be compared.
        if (active->id == hit->id || (active->pid && hit->pid && *active->pid == *hit->pid)) return;
    }
    using WindowType = WindowList::WindowType;
    if (hit->type == WindowType::dock || hit->type == WindowType::desktop) return;
    if (hit->type != WindowType::normal && hit->type != WindowType::dialog && hit->type != WindowType::unknown) return;
    windows->activate(hit->id);
}
