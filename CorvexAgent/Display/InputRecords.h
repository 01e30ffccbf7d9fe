#pragma once
// The viewer's input records as the host's input injector receives them: pointer, scroll, key, text
// and system gestures, with the modifier set they carry. Plain values, any thread.

#include <cstdint>
#include <optional>
#include <string>

// Modifier keys held with an input event: an option set over an 8-bit raw value.
struct KeyModifiers {
    uint8_t rawValue = 0;

    static constexpr uint8_t commandBit = 1;
    static constexpr uint8_t optionBit = 2;
    static constexpr uint8_t controlBit = 4;
    static constexpr uint8_t shiftBit = 8;

    static constexpr KeyModifiers command() { return {commandBit}; }
    static constexpr KeyModifiers option() { return {optionBit}; }
    static constexpr KeyModifiers control() { return {controlBit}; }
    static constexpr KeyModifiers shift() { return {shiftBit}; }

    constexpr bool contains(KeyModifiers other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr KeyModifiers operator|(KeyModifiers other) const { return {uint8_t(rawValue | other.rawValue)}; }
    constexpr bool operator==(const KeyModifiers&) const = default;
};

struct PointerEvent {
    enum class Kind { move, leftDown, leftUp, leftClick, doubleClick, rightClick };

    Kind kind = Kind::move;
    double dx = 0;
    double dy = 0;
    std::optional<double> absX;
    std::optional<double> absY;
    std::optional<double> ts;
    std::optional<KeyModifiers> modifiers;
    std::optional<int64_t> clickCount;
};

struct ScrollEvent {
    enum class Phase { began, changed, ended };

    double dx = 0;
    double dy = 0;
    std::optional<Phase> phase;
    std::optional<double> vx;
    std::optional<double> vy;
    std::optional<KeyModifiers> modifiers;
};

struct KeyEvent {
    uint16_t keyCode = 0;
    bool isDown = false;
    KeyModifiers modifiers;
    bool operator==(const KeyEvent&) const = default;
};

struct TextInput {
    std::string text;
    KeyModifiers modifiers;
    bool operator==(const TextInput&) const = default;
};

enum class SystemGesture { missionControl, appExpose, spaceLeft, spaceRight, showDesktop };
