#pragma once
// Hardware-keyboard support for a touch-screen viewer: USB HID keyboard usages to the protocol's
// key codes (the Mac virtual key codes the host posts), and the client platform's modifier flags
// to KeyModifiers. Pure; any thread.

#include "CorvexKit/InputMessages.h"

#include <cstdint>
#include <optional>

namespace HardwareKeyMapper {

inline constexpr uint64_t modifierAlphaShift = 0x10000;
inline constexpr uint64_t modifierShift = 0x20000;
inline constexpr uint64_t modifierControl = 0x40000;
inline constexpr uint64_t modifierAlternate = 0x80000;
inline constexpr uint64_t modifierCommand = 0x100000;

// The key code for a keyboard-page usage; nothing for unmapped usages (modifiers, caps lock, ...).
std::optional<uint16_t> macKeyCode(uint32_t hidUsage);
// Command, option, control and shift; caps lock and every other bit are ignored.
KeyModifiers modifiers(uint64_t appleModifierFlags);
// The modifier keys (usages 224-231) and caps lock (57).
bool isModifierOnly(uint32_t hidUsage);

}  // namespace HardwareKeyMapper
