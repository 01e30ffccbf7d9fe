#pragma once
// Physical key positions of the viewer's keyboard (the Mac virtual key codes the wire carries) mapped
// to X keycodes (Linux evdev code + 8), so a key lands at the same place whatever layout the host
// keyboard uses. Pure data: no server needed, usable from any thread.
//
// The Command keys land on the Control keys: the shortcuts a Mac user types (copy, paste, undo, ...)
// then do the same on the Linux host. Option is Alt, Control is Control, Shift is Shift.

#include <cstdint>
#include <optional>

namespace KeyPositionTable {

// The X modifier a viewer modifier maps to.
enum class ModifierClass { shift, control, alt };

// X keycode of the key at this Mac key position, or none for a position that has no key here
// (Fn, unused codes).
[[nodiscard]] std::optional<uint8_t> xKeycode(uint16_t macKeyCode);

// The modifier class an X keycode belongs to (left and right Shift, Control, Alt), or none.
[[nodiscard]] std::optional<ModifierClass> modifierClass(uint8_t xKeycode);

// The key pressed to put a modifier class down when the viewer holds no key of it (the left one).
[[nodiscard]] uint8_t primaryKeycode(ModifierClass modifier);

// The Mac key position of an X keycode on the viewer's keyboard, or none for a key with no position.
// Where the host table folds two positions onto one key it answers the key's own name: Control for
// the Control keys, and the Super keys stand for Command (so the viewer's Super+C is the host's copy).
[[nodiscard]] std::optional<uint16_t> macKeyCode(uint8_t xKeycode);

// The left Super key: a tap opens the desktop's overview on common desktops.
inline constexpr uint8_t superKeycode = 125 + 8;

}  // namespace KeyPositionTable
