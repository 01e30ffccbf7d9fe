#pragma once
// The key names of an X display's keyboard as the server has them now: the keycode of a named key
// for posting it (the host), the names of a keycode for placing a local key event (the viewer). Keeps
// a connection of its own and reads the names again after the server changes its keyboard or keymap
// (XKB new-keyboard and names notifications, checked on each call without waiting).
//
// Single-threaded: called on one thread at a time (its owner serialises). Owned by the input poster
// on the host and by the session window's input view on the viewer.

#include "Platform/X11/KeyNameMap.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KeyboardKeyNames {
public:
    virtual ~KeyboardKeyNames() = default;

    // The keycode of a key name or alias; none when the keyboard has no such key.
    [[nodiscard]] virtual std::optional<uint8_t> keycode(std::string_view name) = 0;
    // The names of a keycode, key name first; empty for a keycode without a name.
    [[nodiscard]] virtual std::vector<std::string> names(uint8_t keycode) = 0;

    // The keyboard of the named display ($DISPLAY when empty); none when the display cannot be
    // opened or has no XKB.
    [[nodiscard]] static std::unique_ptr<KeyboardKeyNames> open(const std::string& displayName = {});
};
