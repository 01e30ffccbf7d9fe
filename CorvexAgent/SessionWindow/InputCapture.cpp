#include "CorvexAgent/SessionWindow/InputCapture.h"

#include "CorvexAgent/SessionWindow/KeyTranslation.h"

#include <algorithm>
#include <cmath>

namespace {

double unitOrZero(double v) {
    if (std::isnan(v)) return 0;
    return std::clamp(v, 0.0, 1.0);
}

PointerEvent pointerAt(PointerEvent::Kind kind, ViewPoint p, KeyModifiers flags) {
    PointerEvent e;
    e.kind = kind;
    e.absX = p.x;
    e.absY = p.y;
    e.modifiers = flags;
    return e;
}

// ⌃⌘F: full screen, which stays in this window.
bool isFullScreenShortcut(uint16_t keyCode, KeyModifiers modifiers) {
    return keyCode == InputCapture::kFullScreenKeyCode && modifiers.contains(KeyModifiers::control) &&
           modifiers.contains(KeyModifiers::command);
}

// The modifier keys whose presses wait for what follows: the window's own shortcuts use them.
bool waitsForCombination(uint16_t keyCode) {
    const auto modifier = KeyTranslation::modifierOfKey(keyCode);
    return modifier && (*modifier == KeyModifiers::command || *modifier == KeyModifiers::control);
}

}  // namespace

std::shared_ptr<InputCapture> InputCapture::create(Dependencies dependencies) {
    return std::shared_ptr<InputCapture>(new InputCapture(std::move(dependencies)));
}

InputCapture::InputCapture(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.mainQueue) deps_.mainQueue = MainQueue::get();
    if (!deps_.leftButtonIsDown) deps_.leftButtonIsDown = [] { return false; };
    if (!deps_.pointerLocation) deps_.pointerLocation = [] { return std::optional<ViewPoint>(); };
    if (!deps_.currentModifiers) deps_.currentModifiers = [] { return KeyModifiers(); };
}

InputCapture::~InputCapture() {
    if (sampler_) sampler_->cancel();
    if (scheduledMoveFlush_) scheduledMoveFlush_->cancel();
    if (releaseMonitorOn_ && deps_.releaseMonitor) deps_.releaseMonitor(false);
}

std::shared_ptr<ViewerInputSession> InputCapture::connectedSession() const {
    auto s = session_.lock();
    if (!s || s->phase().kind != ViewerPhase::connected) return nullptr;
    return s;
}

ViewRect InputCapture::videoRect() const {
    const ViewRect b = bounds_;
    const double a = remoteAspect;
    if (b.isEmpty() || !(a > 0)) return b;
    if (a > b.width / b.height) {
        const double h = b.width / a;
        return {0, (b.height - h) * 0.5, b.width, h};
    }
    const double w = b.height * a;
    return {(b.width - w) * 0.5, 0, w, b.height};
}

std::optional<ViewPoint> InputCapture::normalized(ViewPoint p, bool clamp) const {
    const ViewRect r = videoRect();
    if (r.isEmpty()) return std::nullopt;
    if (!clamp) {
        // Minimum edges inside, maximum edges outside.
        if (!(p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height)) return std::nullopt;
    }
    return ViewPoint{unitOrZero((p.x - r.x) / r.width), unitOrZero((p.y - r.y) / r.height)};
}

// MARK: pointer moves

void InputCapture::mouseMoved(ViewPoint point, KeyModifiers flags) {
    if (onMouseActivity) onMouseActivity(point);
    if (sampler_) {
        if (deps_.leftButtonIsDown()) updateDrag(point, flags, deps_.mainQueue->now());
        return;
    }
    if (!connectedSession()) return;
    if (auto n = normalized(point, false)) sendMove(*n, flags);
}

void InputCapture::mouseDragged(ViewPoint point, KeyModifiers flags) {
    if (onMouseActivity) onMouseActivity(point);
    updateDrag(point, flags, deps_.mainQueue->now());
}

void InputCapture::mouseExited() {
    if (onMouseActivity) onMouseActivity({-1, -1});
}

void InputCapture::sendMove(ViewPoint n, KeyModifiers flags) {
    pendingMove_ = pointerAt(PointerEvent::Kind::move, n, remoteModifiers(flags));
    const double wait = lastMoveSentAt_ + kMoveInterval - deps_.mainQueue->now();
    if (wait <= 0) return flushPendingMove();
    if (scheduledMoveFlush_) return;
    std::weak_ptr<InputCapture> weak = weak_from_this();
    scheduledMoveFlush_ = deps_.mainQueue->asyncAfter(wait, [weak] {
        if (auto self = weak.lock()) self->flushPendingMove();
    });
}

void InputCapture::flushPendingMove() {
    if (scheduledMoveFlush_) {
        scheduledMoveFlush_->cancel();
        scheduledMoveFlush_.reset();
    }
    if (!pendingMove_) return;
    PointerEvent move = *pendingMove_;
    pendingMove_.reset();
    lastMoveSentAt_ = deps_.mainQueue->now();
    if (auto s = connectedSession()) s->send(ControlMessage(move));
}

// MARK: left press

void InputCapture::mouseDown(ViewPoint point, KeyModifiers flags, int clickCount) {
    flushPendingMove();
    // End any earlier press first (a release we never saw).
    if (releaseFallback_) {
        const ReleaseFallback fallback = *releaseFallback_;
        releaseFallback_.reset();
        if (fallback.point) updateDrag(*fallback.point, fallback.flags, deps_.mainQueue->now());
        finishRemotePress(std::nullopt, fallback.flags, true);
    } else {
        finishRemotePress(std::nullopt, std::nullopt, false);
    }
    auto session = connectedSession();
    if (!session) return;
    const auto n = normalized(point, false);
    if (!n) return;
    lastDragTime_ = deps_.mainQueue->now();
    if (session->supportsPointerButtons()) {
        beginRemotePress(*n, flags, std::max(1, clickCount));
    } else {
        pendingDownPoint_ = point;  // legacy host: nothing is sent until a drag or the release
    }
    observePress();
}

void InputCapture::beginRemotePress(ViewPoint n, KeyModifiers flags, std::optional<int64_t> clickCount) {
    nativeClickCount_ = clickCount;
    lastPressPosition_ = n;
    if (auto s = session_.lock()) {
        sendWaitingModifiers();
        PointerEvent e = pointerAt(PointerEvent::Kind::leftDown, n, remoteModifiers(flags));
        e.clickCount = clickCount;
        s->send(ControlMessage(e));
    }
}

void InputCapture::observePress() {
    if (deps_.releaseMonitor && !releaseMonitorOn_) {
        releaseMonitorOn_ = true;
        deps_.releaseMonitor(true);
    }
    scheduleSample();
}

void InputCapture::scheduleSample() {
    std::weak_ptr<InputCapture> weak = weak_from_this();
    sampler_ = deps_.mainQueue->asyncAfter(kSampleInterval, [weak] {
        auto self = weak.lock();
        if (!self || !self->sampler_) return;
        self->samplePress();
        // Still tracking after this tick: the next one.
        if (self->sampler_) self->scheduleSample();
    });
}

void InputCapture::updateDrag(ViewPoint point, KeyModifiers flags, double time) {
    if (!sampler_ || releaseFallback_) return;
    if (!connectedSession()) return;
    if (time < lastDragTime_) return;
    lastDragTime_ = time;
    if (pendingDownPoint_) {
        const double distance = std::hypot(point.x - pendingDownPoint_->x, point.y - pendingDownPoint_->y);
        if (distance <= kLegacyDragSlop) return;
        if (videoRect().isEmpty()) return;
        const ViewPoint down = *pendingDownPoint_;
        pendingDownPoint_.reset();
        beginRemotePress(*normalized(down, true), flags, std::nullopt);
    }
    if (lastPressPosition_ && !videoRect().isEmpty()) {
        const ViewPoint n = *normalized(point, true);
        if (!(n == *lastPressPosition_)) {
            lastPressPosition_ = n;
            sendMove(n, flags);
        }
    }
}

void InputCapture::mouseUp(std::optional<ViewPoint> point, KeyModifiers flags) {
    std::optional<ViewPoint> n;
    if (point) n = normalized(*point, true);
    finishRemotePress(n, flags, true);
}

void InputCapture::releasedElsewhere(KeyModifiers flags) { finishRemotePress(std::nullopt, flags, false); }

void InputCapture::samplePress() {
    if (!connectedSession()) return finishRemotePress(std::nullopt, std::nullopt, false);
    if (releaseFallback_) {
        const ReleaseFallback fallback = *releaseFallback_;
        releaseFallback_.reset();
        if (fallback.point) updateDrag(*fallback.point, fallback.flags, deps_.mainQueue->now());
        return finishRemotePress(std::nullopt, fallback.flags, true);
    }
    const auto location = deps_.pointerLocation();
    const KeyModifiers flags = deps_.currentModifiers();
    if (!deps_.leftButtonIsDown()) {
        releaseFallback_ = ReleaseFallback{location, flags};
        return;
    }
    if (location) updateDrag(*location, flags, deps_.mainQueue->now());
}

void InputCapture::stopPressObservation() {
    if (sampler_) {
        sampler_->cancel();
        sampler_.reset();
    }
    releaseFallback_.reset();
    if (releaseMonitorOn_) {
        releaseMonitorOn_ = false;
        if (deps_.releaseMonitor) deps_.releaseMonitor(false);
    }
}

void InputCapture::finishRemotePress(std::optional<ViewPoint> n, std::optional<KeyModifiers> flags,
                                     bool allowLegacyClick) {
    flushPendingMove();
    stopPressObservation();
    auto connected = connectedSession();
    if (allowLegacyClick && connected && pendingDownPoint_ && !videoRect().isEmpty()) sendWaitingModifiers();
    const KeyModifiers mods = remoteModifiers(flags.value_or(KeyModifiers()));
    if (allowLegacyClick && connected && pendingDownPoint_ && !videoRect().isEmpty()) {
        PointerEvent click = pointerAt(PointerEvent::Kind::leftClick, *normalized(*pendingDownPoint_, true), mods);
        connected->send(ControlMessage(click));
    }
    pendingDownPoint_.reset();
    if (lastPressPosition_) {
        const ViewPoint at = n.value_or(*lastPressPosition_);
        const auto clickCount = nativeClickCount_;
        lastPressPosition_.reset();
        nativeClickCount_.reset();
        if (connected) {
            PointerEvent up = pointerAt(PointerEvent::Kind::leftUp, at, mods);
            up.clickCount = clickCount;
            connected->send(ControlMessage(up));
        }
    }
}

void InputCapture::rightMouseDown(ViewPoint point, KeyModifiers flags) {
    flushPendingMove();
    auto s = connectedSession();
    if (!s) return;
    if (auto n = normalized(point, false)) {
        sendWaitingModifiers();
        s->send(ControlMessage(pointerAt(PointerEvent::Kind::rightClick, *n, remoteModifiers(flags))));
    }
}

// MARK: scroll

void InputCapture::scrollWheel(const ScrollInput& input) {
    auto s = connectedSession();
    if (!s) return;
    const double scale = input.precise ? 1 : 10;
    ScrollEvent e;
    e.dx = input.dx * scale;
    e.dy = input.dy * scale;
    const bool moves = e.dx != 0 || e.dy != 0;
    if (moves) sendWaitingModifiers();
    e.modifiers = remoteModifiers(input.modifiers);
    switch (input.phase) {
    case ScrollInput::Phase::momentum:
    case ScrollInput::Phase::none:
        if (!moves) return;
        break;
    case ScrollInput::Phase::began:
        scrollGestureActive_ = true;
        e.phase = ScrollEvent::Phase::began;
        break;
    case ScrollInput::Phase::changed:
        e.phase = scrollGestureActive_ ? ScrollEvent::Phase::changed : ScrollEvent::Phase::began;
        scrollGestureActive_ = true;
        break;
    case ScrollInput::Phase::ended:
    case ScrollInput::Phase::cancelled:
        scrollGestureActive_ = false;
        e.dx = 0;
        e.dy = 0;
        e.phase = ScrollEvent::Phase::ended;
        e.vx = 0;
        e.vy = 0;
        break;
    }
    s->send(ControlMessage(e));
}

// MARK: keys

void InputCapture::sendKey(uint16_t code, bool down, KeyModifiers modifiers) {
    if (auto s = session_.lock()) s->send(ControlMessage(KeyEvent{code, down, remoteModifiers(modifiers)}));
}

KeyModifiers InputCapture::remoteModifiers(KeyModifiers local) const {
    KeyModifiers held;
    for (uint16_t code : heldKeyCodes_) {
        if (auto modifier = KeyTranslation::modifierOfKey(code)) held |= *modifier;
    }
    KeyModifiers waiting;
    for (const auto& w : waitingModifiers_) waiting |= *KeyTranslation::modifierOfKey(w.code);
    return (local - waiting) | held;
}

void InputCapture::sendWaitingModifiers() {
    std::vector<WaitingModifier> waiting;
    waiting.swap(waitingModifiers_);
    for (const auto& w : waiting) {
        heldKeyCodes_.insert(w.code);
        sendKey(w.code, true, w.after);
    }
}

void InputCapture::forgetReleasedWaiting(KeyModifiers now) {
    std::erase_if(waitingModifiers_,
                  [&](const WaitingModifier& w) { return !now.contains(*KeyTranslation::modifierOfKey(w.code)); });
}

void InputCapture::combinationActedHere() {
    for (auto& w : waitingModifiers_) w.actedHere = true;
}

void InputCapture::pressedLocally(uint16_t keyCode) {
    localShortcutKeys_.insert(keyCode);
    combinationActedHere();
}

bool InputCapture::keyDown(uint16_t keyCode, KeyModifiers modifiers) {
    if (staysLocal(keyCode, modifiers)) return false;
    // A press that goes to the remote: its release goes too (one left over from a local shortcut
    // whose release went to another window must not eat it).
    localShortcutKeys_.erase(keyCode);
    if (!connectedSession()) return false;
    forgetReleasedWaiting(modifiers);
    sendWaitingModifiers();
    heldKeyCodes_.insert(keyCode);
    sendKey(keyCode, true, modifiers);
    return true;
}

bool InputCapture::keyUp(uint16_t keyCode, KeyModifiers modifiers) {
    // The remote never saw the press of a local shortcut.
    if (localShortcutKeys_.erase(keyCode) != 0) return true;
    if (!connectedSession()) return false;
    // The remote already had the release of a forwarded shortcut.
    if (forwardedShortcuts_.erase(keyCode) != 0 && heldKeyCodes_.count(keyCode) == 0) return true;
    if (heldKeyCodes_.erase(keyCode) == 0) {
        // The remote never got its press: taken by an input method, or by the desktop's shortcut
        // while modifiers waited, which then acted here.
        combinationActedHere();
        return true;
    }
    sendKey(keyCode, false, modifiers);
    return true;
}

bool InputCapture::modifierKey(uint16_t keyCode, bool isDown, KeyModifiers after) {
    if (!connectedSession()) return false;
    const auto waiting = std::find_if(waitingModifiers_.begin(), waitingModifiers_.end(),
                                      [&](const WaitingModifier& w) { return w.code == keyCode; });
    const bool isWaiting = waiting != waitingModifiers_.end();
    if (isDown) {
        // A press of a key already down (auto-repeat of a modifier) changes nothing on the remote.
        if (isWaiting || heldKeyCodes_.count(keyCode) != 0) return true;
        forgetReleasedWaiting(after);
        if (waitsForCombination(keyCode)) {
            waitingModifiers_.push_back(WaitingModifier{keyCode, after, false});
        } else {
            heldKeyCodes_.insert(keyCode);
            sendKey(keyCode, true, after);
        }
        return true;
    }
    if (isWaiting) {
        // Released without a key of its own: a tap for the remote (with whatever else waits, in
        // order, so that modifier-only combinations arrive whole), unless it acted here.
        if (waiting->actedHere) {
            waitingModifiers_.erase(waiting);
            return true;
        }
        sendWaitingModifiers();
    }
    // A release of one never sent changes nothing on the remote.
    if (heldKeyCodes_.erase(keyCode) == 0) return true;
    sendKey(keyCode, false, after);
    return true;
}

bool InputCapture::capsLockPressed(KeyModifiers modifiers) {
    capsLocked_ = !capsLocked_;
    if (!connectedSession()) return false;
    // Not a held key: releasing held keys must not flip the remote's lock.
    sendKey(kCapsLockCode, capsLocked_, modifiers);
    return true;
}

bool InputCapture::takesShortcut(uint16_t keyCode, KeyModifiers modifiers) const {
    if (!forwardsKeyEquivalents || !modifiers.contains(KeyModifiers::command)) return false;
    if (!connectedSession()) return false;
    return !isFullScreenShortcut(keyCode, modifiers);
}

bool InputCapture::staysLocal(uint16_t keyCode, KeyModifiers modifiers) {
    if (!isFullScreenShortcut(keyCode, modifiers)) return false;
    pressedLocally(keyCode);
    return true;
}

void InputCapture::shortcutDown(uint16_t keyCode, KeyModifiers modifiers) {
    if (!connectedSession()) return;
    sendWaitingModifiers();
    sendKey(keyCode, true, modifiers);
    sendKey(keyCode, false, modifiers);
    forwardedShortcuts_.insert(keyCode);
}

bool InputCapture::text(const std::string& text) {
    auto s = connectedSession();
    if (!s || text.empty()) return false;
    s->send(ControlMessage(TextInput{text, KeyModifiers()}));
    return true;
}

void InputCapture::clearInputState() {
    finishRemotePress(std::nullopt, std::nullopt, false);
    waitingModifiers_.clear();  // never sent: nothing to release
    std::set<uint16_t> held;
    held.swap(heldKeyCodes_);
    if (connectedSession()) {
        for (uint16_t code : held) sendKey(code, false, KeyModifiers());
    }
    forwardedShortcuts_.clear();
    pendingMove_.reset();
    if (scheduledMoveFlush_) {
        scheduledMoveFlush_->cancel();
        scheduledMoveFlush_.reset();
    }
    scrollGestureActive_ = false;
    if (onKeyboardWantChanged) onKeyboardWantChanged();
}

void InputCapture::setForwardsKeyEquivalents(bool on) {
    forwardsKeyEquivalents = on;
    if (onKeyboardWantChanged) onKeyboardWantChanged();
}

void InputCapture::sessionChanged() {
    if (onKeyboardWantChanged) onKeyboardWantChanged();
}
