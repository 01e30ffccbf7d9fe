#pragma once
// KeymapTimeline: what a key typed at the moment it was pressed. A client looks a key event's keycode
// up in the keymap when it handles the event, so a program that binds a character to a spare keycode
// for one press and then takes it away again (remote typing tools, password managers' auto-type,
// on-screen keyboards) leaves a client that was busy for a moment with the wrong character or none.
// The timeline reads each keymap change on a thread of its own as soon as the server announces it
// and remembers, for each key that changed, its characters with the server time of the change.
//
// Threads: characterAt may be called from any thread. Owned by the session window's input view.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class KeymapTimeline {
public:
    virtual ~KeymapTimeline() = default;

    // The character `keycode` typed at server time `time` (milliseconds, as key events carry it) in
    // the first group, on the second level when `shifted`. None when the key has not changed while
    // the timeline watched (the current keymap then says it), or it typed no character then.
    [[nodiscard]] virtual std::optional<char32_t> characterAt(uint8_t keycode, unsigned long time,
                                                              bool shifted) const = 0;

    // Watches the named display ($DISPLAY when empty); none when it cannot be opened or lacks XKB.
    [[nodiscard]] static std::unique_ptr<KeymapTimeline> open(const std::string& displayName = {});
};
