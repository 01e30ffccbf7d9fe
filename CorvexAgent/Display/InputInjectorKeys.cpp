// InputInjector: the session's key events, text, shortcuts and the desktop gestures.

#include "CorvexAgent/Display/InputInjector.h"

#include "CorvexAgent/Display/EventTap.h"
#include "CorvexAgent/Display/KeyMap.h"
#include "Platform/Core/Log.h"
#include "Platform/Desktop/EventPoster.h"
#include "Platform/Desktop/KeyPositionTable.h"
#include "Platform/Desktop/WindowList.h"

#include <algorithm>
#include <cmath>

namespace {

// UTF-8 to code points; a malformed sequence becomes U+FFFD. Stops after `limit` code points.
std::u32string decodeUTF8(const std::string& text, size_t limit, bool& truncated) {
    std::u32string out;
    truncated = false;
    size_t i = 0;
    while (i < text.size()) {
        if (out.size() == limit) {
            truncated = true;
            break;
        }
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length > 0 && i + size_t(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + size_t(k)]);
            if ((next & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed too.
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (!valid) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += size_t(length);
    }
    return out;
}

char32_t asciiLower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

}  // namespace

void InputInjector::postKeyEvent(uint16_t keyCode, bool down, uint64_t flags, bool setsModifiers) {
    InjectedEvent event;
    event.type = down ? InjectedEvent::Type::keyDown : InjectedEvent::Type::keyUp;
    event.keyCode = keyCode;
    event.flags = flags;
    event.setsModifiers = setsModifiers;
    env_.tap(event);
}

void InputInjector::postKey(const KeyEvent& key) {
    // A key position this host has no key for cannot be posted.
    if (!KeyPositionTable::keyName(key.keyCode)) return;
    if (waitForText([this, key] { postKey(key); }, true)) return;
    if (key.isDown) {
        heldKeys_.insert(key.keyCode);
    } else {
        heldKeys_.erase(key.keyCode);
    }
    postKeyEvent(key.keyCode, key.isDown, EventFlags::from(key.modifiers), true);
}

void InputInjector::releaseHeldKeys() {
    // The session is ending: text it had not typed yet is not typed any more, nor input after it.
    pendingText_.clear();
    textOffset_ = 0;
    afterText_.clear();
    for (uint16_t code : heldKeys_) postKeyEvent(code, false, 0, false);
    heldKeys_.clear();
    // X keeps modifier state between events: whatever the tap still holds goes up as well.
    InjectedEvent release;
    release.type = InjectedEvent::Type::releaseKeyboard;
    env_.tap(release);
}

void InputInjector::shortcut(uint16_t keyCode, KeyModifiers modifiers) {
    if (!KeyPositionTable::keyName(keyCode)) return;
    if (waitForText([this, keyCode, modifiers] { shortcut(keyCode, modifiers); }, true)) return;
    const uint64_t flags = EventFlags::from(modifiers);
    heldKeys_.insert(keyCode);
    postKeyEvent(keyCode, true, flags, true);
    heldKeys_.erase(keyCode);
    postKeyEvent(keyCode, false, flags, true);
}

void InputInjector::handle(const TextInput& input) {
    if (waitForText([this, input] { handle(input); }, false)) return;
    bool truncated = false;
    if (!input.modifiers.isEmpty()) {
        // A shortcut: only the first character counts, looked up unshifted.
        const std::u32string first = decodeUTF8(input.text, 1, truncated);
        if (first.empty()) return;
        if (auto action = KeyMap::systemShortcut(asciiLower(first[0]), input.modifiers)) {
            perform(*action);
            return;
        }
        if (auto code = KeyMap::keyCode(asciiLower(first[0]))) shortcut(*code, input.modifiers);
        return;
    }
    const std::u32string text = decodeUTF8(input.text, maxTextCodePoints, truncated);
    if (text.empty()) return;
    if (truncated) {
        Log::notice("InputInjector", "text input cut to " + std::to_string(maxTextCodePoints) + " characters");
    }
    if (pendingText_.size() - textOffset_ + text.size() > maxPendingTextCodePoints) {
        Log::error("InputInjector", "text input dropped: too much text is still waiting to be typed");
        return;
    }
    pendingText_.erase(0, textOffset_);
    textOffset_ = 0;
    pendingText_ += text;
    if (!sliceScheduled_) typeNextSlice();
}

// One slice: as much of the text as one keymap change types, at most textSliceCodePoints; the
// rest on a later turn of the event queue. A slice whose spare keys were pressed too recently to be
// bound again waits on the queue, so the queue's other work runs meanwhile, until the poster says
// they are free (the client has answered for them) or the wait it gave has passed.
void InputInjector::typeNextSlice() {
    sliceScheduled_ = false;
    if (delayedSlice_) delayedSlice_->cancel();
    delayedSlice_.reset();
    if (!typingText()) return;
    std::u32string slice = pendingText_.substr(textOffset_, textSliceCodePoints);
    if (env_.poster) {
        slice.resize(std::clamp<size_t>(env_.poster->textBatchLength(slice), 1, slice.size()));
        const uint64_t wait = ++sliceWait_;
        auto sooner = [weak = weak_from_this(), queue = eventQueue_, wait] {
            queue->async([weak, wait] {
                auto self = weak.lock();
                if (self && self->delayedSlice_ && self->sliceWait_ == wait) self->typeNextSlice();
            });
        };
        if (const double delay = env_.poster->textBatchWait(slice, sooner); delay > 0) return scheduleSlice(delay);
    }
    textOffset_ += slice.size();
    if (shortfallObserver_ && env_.poster && env_.poster->untypableCount(slice) > 0)
        shortfallObserver_(Shortfall::textLeftOut);
    InjectedEvent down;
    down.type = InjectedEvent::Type::keyDown;
    down.text = std::move(slice);
    down.setsModifiers = true;  // flags 0: typed as it is, with no modifier down
    InjectedEvent up = down;
    up.type = InjectedEvent::Type::keyUp;
    env_.tap(down);
    env_.tap(up);
    if (typingText()) return scheduleSlice(0);
    pendingText_.clear();
    textOffset_ = 0;
    scheduleKeyboardRestore();
    runInputAfterText();
}

void InputInjector::scheduleSlice(double delay) {
    sliceScheduled_ = true;
    std::weak_ptr<InputInjector> weak = weak_from_this();
    auto next = [weak] {
        if (auto self = weak.lock()) self->typeNextSlice();
    };
    if (delay > 0) {
        delayedSlice_ = eventQueue_->asyncAfter(delay, next);
    } else {
        eventQueue_->async(next);
    }
}

bool InputInjector::waitForText(std::function<void()> action, bool waitsForText, bool pointerMove) {
    if (afterText_.empty() && !(waitsForText && typingText())) return false;
    if (pointerMove && !afterText_.empty() && afterText_.back().pointerMove) {
        afterText_.back().run = std::move(action);  // only the last position counts
    } else if (afterText_.size() < maxInputAfterText) {
        afterText_.push_back(WaitingInput{std::move(action), pointerMove});
    } else {
        Log::error("InputInjector", "input dropped: too much is waiting for a text to be typed");
    }
    return true;
}

// The input that waited for the text, in order, until one of them is a text again: the rest then
// waits for that one.
void InputInjector::runInputAfterText() {
    if (runningAfterText_) return;  // a text typed by one of them ended at once: the loop below goes on
    runningAfterText_ = true;
    std::deque<WaitingInput> waiting;
    waiting.swap(afterText_);
    while (!waiting.empty() && !typingText()) {
        auto input = std::move(waiting.front());
        waiting.pop_front();
        input.run();
    }
    afterText_.insert(afterText_.begin(), std::make_move_iterator(waiting.begin()),
                      std::make_move_iterator(waiting.end()));
    runningAfterText_ = false;
}

void InputInjector::scheduleKeyboardRestore() {
    if (keyboardRestore_) keyboardRestore_->cancel();
    std::weak_ptr<InputInjector> weak = weak_from_this();
    keyboardRestore_ = eventQueue_->asyncAfter(keyboardRestoreDelay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->keyboardRestore_.reset();
        if (self->env_.poster) self->env_.poster->restoreKeyboardMapping();
    });
}

void InputInjector::setCommandIsSuper(bool commandIsSuper) {
    if (ownTap_) ownTap_->setCommandIsSuper(commandIsSuper);
}

void InputInjector::setShortfallObserver(std::function<void(Shortfall)> observer) {
    shortfallObserver_ = std::move(observer);
}

// The desktop's action for a well-known combination. The screen lock is the desktop's own, never a
// key: control-command-Q pressed as keys would quit the focused application.
void InputInjector::perform(KeyMap::SystemShortcut action) {
    using KeyMap::SystemShortcut;
    switch (action) {
    case SystemShortcut::lockScreen: {
        if (waitForText([this, action] { perform(action); }, true)) return;
        auto lock = env_.lockScreen;
        if (!lock) {
            Log::notice("InputInjector", "the screen cannot be locked from here");
            return tellShortfall(Shortfall::shortcutUnbound);
        }
        std::weak_ptr<InputInjector> weak = weak_from_this();
        axQueue_->async([weak, lock, queue = eventQueue_] {
            if (lock()) return;
            Log::notice("InputInjector", "the desktop has no lock to use: the screen was not locked");
            queue->async([weak] {
                if (auto self = weak.lock()) self->tellShortfall(Shortfall::shortcutUnbound);
            });
        });
        return;
    }
    case SystemShortcut::switchApp:
    case SystemShortcut::switchAppBackward:
        if (env_.shortcutKeys) {
            if (waitForText([this, action] { perform(action); }, true)) return;
            return pressDesktopKeys(env_.shortcutKeys(action), "application switching", Shortfall::shortcutUnbound);
        }
        if (action == SystemShortcut::switchApp) return shortcut(KeyMap::tab, KeyModifiers::option);
        return shortcut(KeyMap::tab, KeyModifiers::option | KeyModifiers::shift);
    case SystemShortcut::search:
        if (waitForText([this, action] { perform(action); }, true)) return;
        return openMissionControl(Shortfall::shortcutUnbound);
    }
}

void InputInjector::tellShortfall(Shortfall shortfall) {
    if (shortfallObserver_) shortfallObserver_(shortfall);
}

void InputInjector::openMissionControl(Shortfall unbound) {
    if (env_.gestureKeys) return pressGestureKeys(SystemGesture::missionControl, unbound);
    openOverview(KeyMap::upArrow);
}

// The desktop's own shortcut for the gesture's action, never a stand-in key an application would take.
void InputInjector::pressGestureKeys(SystemGesture gesture, Shortfall unbound) {
    if (waitForText([this, gesture, unbound] { pressGestureKeys(gesture, unbound); }, true)) return;
    pressDesktopKeys(env_.gestureKeys(gesture), "the " + std::string(rawValue(gesture)) + " gesture", unbound);
}

// The keys the desktop binds to an action, pressed as its own shortcut; none: the viewer hears of it.
void InputInjector::pressDesktopKeys(std::optional<std::vector<std::string>> keys, const std::string& what,
                                     Shortfall unbound) {
    if (!keys) {
        Log::notice("InputInjector", "the desktop has no action bound for " + what + ": nothing is done");
        return tellShortfall(unbound);
    }
    InjectedEvent chord;
    chord.type = InjectedEvent::Type::desktopKeys;
    chord.keyNames = std::move(*keys);
    chord.setsModifiers = true;  // no modifier of the viewer's stays down across the shortcut
    env_.tap(chord);
}

// The desktop's overview (the Super key on common desktops) on the captured display: the pointer is
// first moved onto that display so the overview opens there. Without an EWMH window manager there
// is no overview to open, and the key shortcut is posted instead.
void InputInjector::openOverview(uint16_t fallbackKeyCode) {
    const std::optional<ScreenRect> bounds = env_.capturedDisplayBounds();
    const std::optional<ScreenPoint> last = lastInjected_;
    std::weak_ptr<InputInjector> weak = weak_from_this();
    env_.mainQueue->async([weak, bounds, last, fallbackKeyCode] {
        auto self = weak.lock();
        if (!self) return;
        auto& poster = self->env_.poster;
        if (bounds && poster) {
            if (auto cursor = poster->pointerPosition(); cursor && !bounds->contains(cursor->x, cursor->y)) {
                ScreenPoint target{bounds->x + bounds->width / 2, bounds->y + bounds->height / 2};
                if (last && bounds->contains(last->x, last->y)) target = *last;
                poster->warpPointer(int(std::floor(target.x)), int(std::floor(target.y)));
            }
        }
        const bool overview = self->env_.windows && self->env_.windows->hasWindowManager();
        self->eventQueue_->async([self, overview, fallbackKeyCode] {
            if (!overview) {
                self->shortcut(fallbackKeyCode, KeyModifiers::control);
                return;
            }
            InjectedEvent tap;
            tap.type = InjectedEvent::Type::overviewKey;
            self->env_.tap(tap);
        });
    });
}

void InputInjector::perform(SystemGesture gesture) {
    if (env_.gestureKeys) return pressGestureKeys(gesture);
    switch (gesture) {
    case SystemGesture::missionControl: openMissionControl(); return;
    case SystemGesture::appExpose: openOverview(KeyMap::downArrow); return;
    case SystemGesture::spaceLeft:
    case SystemGesture::spaceRight:
    case SystemGesture::showDesktop: break;
    }
    std::weak_ptr<InputInjector> weak = weak_from_this();
    axQueue_->async([weak, gesture] {
        if (auto self = weak.lock()) self->desktopGesture(gesture);
    });
}

// On "corvex.input.ax": desktops switch by one (no wrap-around) and show-desktop toggles through the
// window manager; without one, the key shortcuts are posted on the session queue.
void InputInjector::desktopGesture(SystemGesture gesture) {
    const auto& windows = env_.windows;
    if (windows && windows->hasWindowManager()) {
        if (gesture == SystemGesture::showDesktop) {
            if (auto showing = windows->showingDesktop()) {
                windows->setShowingDesktop(!*showing);
                return;
            }
        } else if (auto desktops = windows->desktops()) {
            if (gesture == SystemGesture::spaceLeft && desktops->current > 0) {
                windows->setCurrentDesktop(desktops->current - 1);
            } else if (gesture == SystemGesture::spaceRight && desktops->current + 1 < desktops->count) {
                windows->setCurrentDesktop(desktops->current + 1);
            }
            return;
        }
    }
    uint16_t keyCode = KeyMap::f11;
    KeyModifiers modifiers;
    if (gesture != SystemGesture::showDesktop) {
        keyCode = gesture == SystemGesture::spaceLeft ? KeyMap::leftArrow : KeyMap::rightArrow;
        modifiers = KeyModifiers::control;
    }
    eventQueue_->async([self = shared_from_this(), keyCode, modifiers] { self->shortcut(keyCode, modifiers); });
}
