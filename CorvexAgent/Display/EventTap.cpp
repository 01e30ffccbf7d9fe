#include "CorvexAgent/Display/EventTap.h"

#include "Platform/Desktop/EventPoster.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

using KeyPositionTable::ModifierClass;

constexpr uint16_t kCapsLockPosition = 57;

constexpr ModifierClass kClasses[] = {ModifierClass::shift, ModifierClass::control, ModifierClass::alt,
                                      ModifierClass::super};

int pixel(double v) {
    // Positions are clamped to the captured display before they get here; the pixel holding the
    // point is the floor. The guard keeps a bad value from becoming undefined behaviour.
    if (!std::isfinite(v)) return 0;
    return int(std::floor(std::clamp(v, -1.0e9, 1.0e9)));
}

}  // namespace

EventTap::EventTap(std::shared_ptr<EventPoster> poster) : poster_(std::move(poster)) {}

void EventTap::setCommandIsSuper(bool commandIsSuper) {
    std::lock_guard lock(mutex_);
    commandIsSuper_ = commandIsSuper;
}

// The message flags a modifier class stands for.
uint64_t EventTap::flagsOf(ModifierClass modifier) const {
    switch (modifier) {
    case ModifierClass::shift: return EventFlags::shift;
    case ModifierClass::control: return commandIsSuper_ ? EventFlags::control : EventFlags::command | EventFlags::control;
    case ModifierClass::alt: return EventFlags::option;
    case ModifierClass::super: return commandIsSuper_ ? EventFlags::command : 0;
    }
    return 0;
}

std::optional<std::string_view> EventTap::keyNameOf(uint16_t position) const {
    if (commandIsSuper_) {
        if (auto super = KeyPositionTable::commandAsSuperKeyName(position)) return super;
    }
    return KeyPositionTable::keyName(position);
}

void EventTap::post(const InjectedEvent& event) {
    if (!poster_) return;
    std::lock_guard lock(mutex_);
    std::set<uint8_t> releasedNow;
    uint64_t flags = event.flags;
    if (event.type == InjectedEvent::Type::keyDown && event.text.empty()) {
        // A modifier key's own press puts its modifier down: no other key of its class is pressed
        // for it first (right Option, AltGr on many layouts, would come with a left Alt).
        const auto name = keyNameOf(event.keyCode);
        const auto own = name ? KeyPositionTable::modifierClass(*name) : std::nullopt;
        if (own && !modifierDown(*own)) flags &= ~flagsOf(*own);
    }
    if (event.setsModifiers) syncModifiers(flags, releasedNow);

    using Type = InjectedEvent::Type;
    switch (event.type) {
    case Type::mouseMoved:
    case Type::leftMouseDragged: poster_->motion(pixel(event.x), pixel(event.y)); break;
    case Type::leftMouseDown:
    case Type::leftMouseUp:
        poster_->motion(pixel(event.x), pixel(event.y));
        poster_->button(1, event.type == Type::leftMouseDown);
        break;
    case Type::rightMouseDown:
    case Type::rightMouseUp:
        poster_->motion(pixel(event.x), pixel(event.y));
        poster_->button(3, event.type == Type::rightMouseDown);
        break;
    case Type::scrollWheel:
        // Positive wheel amounts scroll up and left, as the viewer's deltas do.
        postWheel(event.wheel1, 4, 5);
        postWheel(event.wheel2, 6, 7);
        break;
    case Type::keyDown:
    case Type::keyUp: postKey(event, releasedNow); break;
    case Type::overviewKey:
        if (auto super = poster_->keycode(KeyPositionTable::superKeyName)) {
            poster_->key(*super, true);
            poster_->key(*super, false);
        }
        break;
    case Type::desktopKeys: {
        std::vector<uint8_t> pressed;
        for (const std::string& name : event.keyNames) {
            const auto code = poster_->keycode(name);
            if (!code) continue;
            poster_->key(*code, true);
            pressed.push_back(*code);
        }
        for (auto code = pressed.rbegin(); code != pressed.rend(); ++code) poster_->key(*code, false);
        break;
    }
    case Type::releaseKeyboard:
        for (const auto& [code, held] : held_) {
            if (!held.holders.empty()) poster_->key(code, false);
        }
        held_.clear();
        break;
    }

    // A modifier pressed only to match this message is let go after it, except across a key press:
    // the shortcut's key-up comes next and needs it.
    if (event.type != Type::keyDown) releaseOwnModifiers();
}

bool EventTap::modifierDown(ModifierClass modifier) const {
    for (const auto& [code, held] : held_) {
        if (!held.holders.empty() && held.modifier == modifier) return true;
    }
    return false;
}

void EventTap::syncModifiers(uint64_t flags, std::set<uint8_t>& releasedNow) {
    auto wanted = [&](ModifierClass modifier, uint64_t flags) { return (flags & flagsOf(modifier)) != 0; };
    for (ModifierClass modifier : kClasses) {
        const bool down = modifierDown(modifier);
        if (wanted(modifier, flags) && !down) {
            auto code = poster_->keycode(KeyPositionTable::primaryKeyName(modifier));
            if (!code) continue;
            Held& held = held_[*code];
            held.holders.insert(kOwnHolder);
            held.modifier = modifier;
            poster_->key(*code, true);
        } else if (!wanted(modifier, flags) && down) {
            for (auto it = held_.begin(); it != held_.end();) {
                if (!it->second.holders.empty() && it->second.modifier == modifier) {
                    poster_->key(it->first, false);
                    releasedNow.insert(it->first);
                    it = held_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
}

// In the reverse order of their presses (the sync goes Shift, Control, Alt, Super), whatever the keycodes.
void EventTap::releaseOwnModifiers() {
    for (auto modifier = std::rbegin(kClasses); modifier != std::rend(kClasses); ++modifier) {
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->second.modifier == *modifier && it->second.holders.erase(kOwnHolder) &&
                it->second.holders.empty()) {
                poster_->key(it->first, false);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void EventTap::postKey(const InjectedEvent& event, const std::set<uint8_t>& releasedNow) {
    if (!event.text.empty()) {
        // Text is typed whole with the key-down; its key-up has nothing left to do.
        if (event.type == InjectedEvent::Type::keyDown) poster_->typeText(event.text);
        return;
    }
    const int position = event.keyCode;
    if (event.type == InjectedEvent::Type::keyUp) {
        // Released by the keycode its press went to, wherever the position is named now.
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (!it->second.holders.erase(position)) continue;
            // Another key position (Command and Control share a key) may still hold it down. A
            // release that the modifier sync already posted for this message is not repeated.
            if (it->second.holders.empty()) {
                const uint8_t code = it->first;
                held_.erase(it);
                if (!releasedNow.count(code)) poster_->key(code, false);
            }
            return;
        }
    }
    const auto name = keyNameOf(event.keyCode);
    const auto code = name ? poster_->keycode(*name) : std::nullopt;
    if (!code) return;
    if (event.keyCode == kCapsLockPosition) {
        // The viewer's Caps Lock reports each change of the lock (on as a press, off as a release);
        // on X a lock changes with every press of the key, so each report is one full stroke.
        poster_->key(*code, true);
        poster_->key(*code, false);
        return;
    }
    if (event.type != InjectedEvent::Type::keyDown) {
        // A release of a position this tap does not hold (a modifier sync already let it go, or its
        // press came before the session): one release, unless another position holds the key.
        if (!releasedNow.count(*code) && !held_.count(*code)) poster_->key(*code, false);
        return;
    }
    Held& held = held_[*code];
    const bool wasDown = !held.holders.empty();
    held.holders.insert(position);
    held.modifier = KeyPositionTable::modifierClass(*name);
    if (!wasDown) poster_->key(*code, true);
}

void EventTap::postWheel(int32_t amount, int positiveButton, int negativeButton) {
    int button = amount > 0 ? positiveButton : negativeButton;
    int64_t clicks = std::min<int64_t>(std::llabs(int64_t(amount)), maxClicksPerEvent);
    for (int64_t i = 0; i < clicks; ++i) {
        poster_->button(button, true);
        poster_->button(button, false);
    }
}
