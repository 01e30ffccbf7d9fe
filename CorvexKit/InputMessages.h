#pragma once
// The viewer's input records: pointer, scroll, key, text and system gestures, and the modifier
// set several of them carry. Plain values, any thread.

#include "CorvexKit/EnumTable.h"

#include <cstdint>
#include <optional>
#include <string>

// Modifier keys, travelling as the bare integer of their bits. Bits 16 to 128 have no meaning:
// they survive coding and are dropped when turned into platform flags.
struct KeyModifiers {
    uint8_t rawValue = 0;

    static const KeyModifiers command;
    static const KeyModifiers option;
    static const KeyModifiers control;
    static const KeyModifiers shift;

    // Platform modifier flag values of the four members (the values both roles put on their input
    // events and map to the local keyboard's modifier keys).
    static constexpr uint64_t commandFlag = 0x100000;
    static constexpr uint64_t optionFlag = 0x80000;
    static constexpr uint64_t controlFlag = 0x40000;
    static constexpr uint64_t shiftFlag = 0x20000;

    constexpr KeyModifiers() = default;
    constexpr explicit KeyModifiers(uint8_t raw) : rawValue(raw) {}

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(KeyModifiers other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isSubset(KeyModifiers other) const { return (rawValue & other.rawValue) == rawValue; }
    constexpr bool isSuperset(KeyModifiers other) const { return contains(other); }
    constexpr bool isDisjoint(KeyModifiers other) const { return (rawValue & other.rawValue) == 0; }
    constexpr void insert(KeyModifiers other) { rawValue |= other.rawValue; }
    constexpr void remove(KeyModifiers other) { rawValue &= uint8_t(~other.rawValue); }

    constexpr KeyModifiers operator|(KeyModifiers o) const { return KeyModifiers(uint8_t(rawValue | o.rawValue)); }
    constexpr KeyModifiers operator&(KeyModifiers o) const { return KeyModifiers(uint8_t(rawValue & o.rawValue)); }
    constexpr KeyModifiers operator^(KeyModifiers o) const { return KeyModifiers(uint8_t(rawValue ^ o.rawValue)); }
    constexpr KeyModifiers operator-(KeyModifiers o) const { return KeyModifiers(uint8_t(rawValue & ~o.rawValue)); }
    constexpr KeyModifiers& operator|=(KeyModifiers o) { return *this = *this | o; }
    constexpr KeyModifiers& operator&=(KeyModifiers o) { return *this = *this & o; }
    constexpr KeyModifiers& operator^=(KeyModifiers o) { return *this = *this ^ o; }
    constexpr KeyModifiers& operator-=(KeyModifiers o) { return *this = *this - o; }

    // Exactly the flags of the members present; no other flag is ever produced.
    constexpr uint64_t platformFlags() const {
        uint64_t flags = 0;
        if (rawValue & 1) flags |= commandFlag;
        if (rawValue & 2) flags |= optionFlag;
        if (rawValue & 4) flags |= controlFlag;
        if (rawValue & 8) flags |= shiftFlag;
        return flags;
    }
    // The members whose flag is set; caps lock, function and other flags are never carried.
    static constexpr KeyModifiers fromPlatformFlags(uint64_t flags) {
        uint8_t raw = 0;
        if (flags & commandFlag) raw |= 1;
        if (flags & optionFlag) raw |= 2;
        if (flags & controlFlag) raw |= 4;
        if (flags & shiftFlag) raw |= 8;
        return KeyModifiers(raw);
    }

    friend constexpr bool operator==(KeyModifiers, KeyModifiers) = default;
};

inline constexpr KeyModifiers KeyModifiers::command{1};
inline constexpr KeyModifiers KeyModifiers::option{2};
inline constexpr KeyModifiers KeyModifiers::control{4};
inline constexpr KeyModifiers KeyModifiers::shift{8};

// One pointer action. Positions are fractions of the captured display; dx/dy are points and are
// used only when a position is absent.
struct PointerEvent {
    enum class Kind { move, leftDown, leftUp, leftClick, doubleClick, rightClick };

    Kind kind = Kind::move;
    double dx = 0;
    double dy = 0;
    std::optional<double> absX;
    std::optional<double> absY;
    std::optional<double> ts;  // the sender's clock; nobody reads it
    std::optional<KeyModifiers> modifiers;  // absent means none
    std::optional<int64_t> clickCount;  // absent or below 2 means 1
};

// One scroll step, in points; velocities are read only with `ended`.
struct ScrollEvent {
    enum class Phase { began, changed, ended };

    double dx = 0;
    double dy = 0;
    std::optional<Phase> phase;  // absent for wheel and momentum steps
    std::optional<double> vx;
    std::optional<double> vy;
    std::optional<KeyModifiers> modifiers;
};

// One key press or release by virtual key code.
struct KeyEvent {
    uint16_t keyCode = 0;
    bool isDown = false;
    KeyModifiers modifiers;

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Text to type (empty modifiers) or a shortcut on its first character (modifiers set).
struct TextInput {
    std::string text;
    KeyModifiers modifiers;

    friend bool operator==(const TextInput&, const TextInput&) = default;
};

// The payload of `gesture`: a bare JSON string.
enum class SystemGesture { missionControl, appExpose, spaceLeft, spaceRight, showDesktop };

template <>
struct EnumTable<PointerEvent::Kind> {
    static constexpr std::pair<PointerEvent::Kind, std::string_view> values[] = {
        {PointerEvent::Kind::move, "move"},
        {PointerEvent::Kind::leftDown, "leftDown"},
        {PointerEvent::Kind::leftUp, "leftUp"},
        {PointerEvent::Kind::leftClick, "leftClick"},
        {PointerEvent::Kind::doubleClick, "doubleClick"},
        {PointerEvent::Kind::rightClick, "rightClick"},
    };
};

template <>
struct EnumTable<ScrollEvent::Phase> {
    static constexpr std::pair<ScrollEvent::Phase, std::string_view> values[] = {
        {ScrollEvent::Phase::began, "began"},
        {ScrollEvent::Phase::changed, "changed"},
        {ScrollEvent::Phase::ended, "ended"},
    };
};

template <>
struct EnumTable<SystemGesture> {
    static constexpr std::pair<SystemGesture, std::string_view> values[] = {
        {SystemGesture::missionControl, "missionControl"},
        {SystemGesture::appExpose, "appExpose"},
        {SystemGesture::spaceLeft, "spaceLeft"},
        {SystemGesture::spaceRight, "spaceRight"},
        {SystemGesture::showDesktop, "showDesktop"},
    };
};
