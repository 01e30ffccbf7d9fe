#pragma once
// The X server's names for its keycodes: the key names of the keymap's keycodes section ("AE01",
// "UP", "RALT") and their aliases ("ALGR" for "RALT" in one keymap, "MENU" for "COMP" in another).
// Key positions are named, never numbered: keycodes differ between servers (an evdev keymap puts
// UP at 111, the older xfree86 set at 98).
//
// A plain value: filled from a server by XkbKeyNames, or by hand in tests; any thread once built.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KeyNameMap {
public:
    // The key name of `keycode`. A name given to two keycodes stays with the first.
    void setName(uint8_t keycode, std::string_view name);
    // Another name for the key called `real`.
    void addAlias(std::string_view alias, std::string_view real);

    // The keycode of a key name or alias, none when the server has no such key. A key name wins
    // over an alias of the same spelling, as in XKB.
    [[nodiscard]] std::optional<uint8_t> keycode(std::string_view name) const;
    // Every name of a keycode: its key name first, then its aliases; empty for an unnamed keycode.
    [[nodiscard]] std::vector<std::string> names(uint8_t keycode) const;

    [[nodiscard]] bool empty() const { return keycodes_.empty(); }

private:
    std::map<std::string, uint8_t, std::less<>> keycodes_;
    std::map<std::string, std::string, std::less<>> aliases_;  // alias -> key name
};
