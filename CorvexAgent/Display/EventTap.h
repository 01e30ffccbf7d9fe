#pragma once
// The host's "event tap": turns InjectedEvents into X input through an EventPoster. Besides the
// plain translation (motion, buttons 1/3, wheel buttons 4-7, keys by position, text) it keeps the
// host's modifier keys equal to the set each viewer message states:
//  - a modifier the message holds and the host does not is pressed (and let go again after the
//    event unless one of the viewer's own key presses holds it);
//  - a modifier the host holds and the message does not is released;
//  - a modifier key the viewer pressed itself stays down across events until a message says it is
//    no longer held. Command and Control share the Control keys, so each X key remembers who holds it.
// For a viewer whose command key is its Super key, Command is the Super keys instead.
// Called from the session queue and the momentum queue; serialised by its own lock. Owned by the
// input injector.

#include "CorvexAgent/Display/InjectedEvent.h"

#include "Platform/Desktop/KeyPositionTable.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

class EventPoster;

class EventTap {
public:
    explicit EventTap(std::shared_ptr<EventPoster> poster);

    void post(const InjectedEvent& event);

    // Command (its flag and its key positions) becomes Super rather than Control.
    void setCommandIsSuper(bool commandIsSuper);

    // Most wheel clicks one event may post; larger amounts are clamped.
    static constexpr int32_t maxClicksPerEvent = 100;

private:
    static constexpr int kOwnHolder = -1;

    void syncModifiers(uint64_t flags, std::set<uint8_t>& releasedNow);
    void releaseOwnModifiers();
    void postKey(const InjectedEvent& event, const std::set<uint8_t>& releasedNow);
    void postWheel(int32_t amount, int positiveButton, int negativeButton);
    bool modifierDown(KeyPositionTable::ModifierClass modifier) const;
    uint64_t flagsOf(KeyPositionTable::ModifierClass modifier) const;
    std::optional<std::string_view> keyNameOf(uint16_t position) const;

    struct Held {
        std::set<int> holders;  // viewer key positions, or kOwnHolder for a modifier the tap pressed
        std::optional<KeyPositionTable::ModifierClass> modifier;
    };

    std::mutex mutex_;
    std::shared_ptr<EventPoster> poster_;
    // The X keycodes held down, each with who holds it. A key is released by the keycode it was
    // pressed with, even when the server's keymap changed in between.
    std::map<uint8_t, Held> held_;
    bool commandIsSuper_ = false;
};
