#pragma once
// Character to key position (Mac virtual key code) for the unshifted characters of a US keyboard.
// Used to turn a modified text message ("command" + "c") into a key press. There is no shift column:
// shifted characters are not in the table, the shift state comes only from the message's modifiers.
// Built once, read-only, any thread.

#include "CorvexKit/InputMessages.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace KeyMap {

// The 48 pairs, keyed by Unicode scalar.
const std::unordered_map<char32_t, uint16_t>& table();

[[nodiscard]] std::optional<uint16_t> keyCode(char32_t character);

// Key positions used outside the table.
inline constexpr uint16_t upArrow = 126;
inline constexpr uint16_t downArrow = 125;
inline constexpr uint16_t leftArrow = 123;
inline constexpr uint16_t rightArrow = 124;
inline constexpr uint16_t f11 = 103;
inline constexpr uint16_t tab = 48;

// The well-known system combinations a viewer sends as a shortcut text, which mean the desktop's
// own action here rather than the keys.
enum class SystemShortcut {
    lockScreen,         // control-command-Q: lock the screen
    switchApp,          // command-Tab: Alt+Tab
    switchAppBackward,  // shift-command-Tab: Alt+Shift+Tab
    search,             // command-Space: the desktop's overview and search
};

// The combination of a shortcut text's first character (lower case) and exactly these modifiers,
// or none: every other combination is pressed as keys.
[[nodiscard]] std::optional<SystemShortcut> systemShortcut(char32_t character, KeyModifiers modifiers);

}  // namespace KeyMap
