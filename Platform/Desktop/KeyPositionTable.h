#pragma once
// Physical key positions of the viewer's keyboard (the Mac virtual key codes the wire carries) mapped
// to XKB key names ("AC01", "UP", "RALT": the names of the keycodes section of a keymap), so a key
// lands at the same place whatever layout and whatever keycodes the X server uses. The keycode of a
// name is the server's business (KeyNameMap); nothing here assumes a numbering. Pure data: no server
// needed, usable from any thread.
//
// The Command keys land on the Control keys: the shortcuts a Mac user types (copy, paste, undo, ...)
// then do the same on the Linux host. Option is Alt, Control is Control, Shift is Shift. A viewer
// whose command key is its Super key (our own viewer) gets the Super keys instead (superKeyName()).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace KeyPositionTable {

// The X modifier a viewer modifier maps to.
enum class ModifierClass { shift, control, alt, super };

// XKB key name of the key at this Mac key position, or none for a position that has no key here
// (Fn, unused codes).
[[nodiscard]] std::optional<std::string_view> keyName(uint16_t macKeyCode);

// Every Mac key position that has a key name, in ascending order.
[[nodiscard]] std::vector<uint16_t> positions();

// The modifier class of a key (left and right Shift, Control, Alt, Super), or none.
[[nodiscard]] std::optional<ModifierClass> modifierClass(std::string_view keyName);

// The key pressed to put a modifier class down when the viewer holds no key of it (the left one).
[[nodiscard]] std::string_view primaryKeyName(ModifierClass modifier);

// The Mac key position of a key name on the viewer's keyboard, or none for a key with no position.
// Where the host table folds two positions onto one key it answers the key's own name: Control for
// the Control keys, and the Super keys stand for Command (so the viewer's Super+C is the host's copy).
[[nodiscard]] std::optional<uint16_t> macKeyCode(std::string_view keyName);

// The left Super key: a tap opens the desktop's overview on common desktops.
inline constexpr std::string_view superKeyName = "LWIN";

// The Super key at a Command key position (55 left, 54 right), or none for any other position.
[[nodiscard]] std::optional<std::string_view> commandAsSuperKeyName(uint16_t macKeyCode);

}  // namespace KeyPositionTable
