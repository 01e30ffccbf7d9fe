#pragma once
// Local keyboard to the remote's key positions: a key event of the viewer's window (the names the
// local X server gives its keycode, and Qt's key for events that carry no keycode, such as
// synthesised ones) becomes the Mac virtual key code the wire carries, and Qt's modifier state
// becomes KeyModifiers. Super is Command, Alt is Option, Control is Control. Pure functions, any
// thread.

#include "CorvexKit/InputMessages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KeyTranslation {

// The key code for a key event: the position of the first of the key's XKB names that has one (its
// key name, then its aliases), else Qt's key; none for a key with no position on a Mac keyboard.
[[nodiscard]] std::optional<uint16_t> macKeyCode(const std::vector<std::string>& keyNames, int qtKey);
// Qt keyboard modifiers (Qt::KeyboardModifiers as an integer) as the wire's modifiers.
[[nodiscard]] KeyModifiers modifiers(unsigned qtModifiers);
// The modifier a Mac modifier key sets (Command, Shift, Option, Control, left or right), or none for
// any other key. Caps Lock is a lock, not a modifier here.
[[nodiscard]] std::optional<KeyModifiers> modifierOfKey(uint16_t macKeyCode);

inline constexpr uint16_t kCapsLock = 57;

}  // namespace KeyTranslation
