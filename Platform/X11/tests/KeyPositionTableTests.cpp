#include "Platform/X11/KeyPositionTable.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyPositionTableTests, KeysLandOnTheirEvdevPositions) {
    struct Case {
        const char* name;
        uint16_t macCode;
        int evdev;  // linux/input-event-codes.h
    };
    const Case cases[] = {
        {"A", 0, 30},           {"Z", 6, 44},          {"Q", 12, 16},         {"1", 18, 2},
        {"0", 29, 11},          {"minus", 27, 12},     {"return", 36, 28},    {"tab", 48, 15},
        {"space", 49, 57},      {"grave", 50, 41},     {"backspace", 51, 14}, {"escape", 53, 1},
        {"section (ISO)", 10, 86}, {"command", 55, 29}, {"right command", 54, 97}, {"control", 59, 29},
        {"shift", 56, 42},      {"option", 58, 56},    {"right option", 61, 100}, {"caps lock", 57, 58},
        {"F1", 122, 59},        {"F11", 103, 87},      {"F12", 111, 88},      {"forward delete", 117, 111},
        {"left", 123, 105},     {"right", 124, 106},   {"down", 125, 108},    {"up", 126, 103},
        {"keypad 0", 82, 82},   {"keypad enter", 76, 96}, {"F20", 90, 190},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyPositionTable::xKeycode(c.macCode), std::optional<uint8_t>(uint8_t(c.evdev + 8)));
    }
    for (uint16_t none : {uint16_t(52), uint16_t(63), uint16_t(127), uint16_t(128), uint16_t(65535)}) {
        EXPECT_FALSE(KeyPositionTable::xKeycode(none)) << none;
    }
}

TEST(KeyPositionTableTests, ModifierKeysKnowTheirClass) {
    using KeyPositionTable::ModifierClass;
    for (uint16_t macCode : {uint16_t(56), uint16_t(60)}) {
        EXPECT_EQ(KeyPositionTable::modifierClass(*KeyPositionTable::xKeycode(macCode)), ModifierClass::shift);
    }
    for (uint16_t macCode : {uint16_t(54), uint16_t(55), uint16_t(59), uint16_t(62)}) {
        EXPECT_EQ(KeyPositionTable::modifierClass(*KeyPositionTable::xKeycode(macCode)), ModifierClass::control);
    }
    for (uint16_t macCode : {uint16_t(58), uint16_t(61)}) {
        EXPECT_EQ(KeyPositionTable::modifierClass(*KeyPositionTable::xKeycode(macCode)), ModifierClass::alt);
    }
    EXPECT_FALSE(KeyPositionTable::modifierClass(*KeyPositionTable::xKeycode(0)));
    EXPECT_FALSE(KeyPositionTable::modifierClass(*KeyPositionTable::xKeycode(57)));  // caps lock is a plain key
    for (auto c : {ModifierClass::shift, ModifierClass::control, ModifierClass::alt}) {
        EXPECT_EQ(KeyPositionTable::modifierClass(KeyPositionTable::primaryKeycode(c)), c);
    }
}

}  // namespace
