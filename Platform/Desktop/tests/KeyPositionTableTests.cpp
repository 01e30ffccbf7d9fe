#include "Platform/Desktop/KeyPositionTable.h"

#include <gtest/gtest.h>


namespace {

using KeyPositionTable::ModifierClass;

TEST(KeyPositionTableTests, KeysLandOnTheirNamedPositions) {
    struct Case {
        const char* name;
        uint16_t macCode;
        const char* keyName;
    };
    const Case cases[] = {
        {"A", 0, "AC01"},           {"Z", 6, "AB01"},          {"Q", 12, "AD01"},        {"1", 18, "AE01"},
        {"0", 29, "AE10"},          {"minus", 27, "AE11"},     {"return", 36, "RTRN"},   {"tab", 48, "TAB"},
        {"space", 49, "SPCE"},      {"grave", 50, "TLDE"},     {"backspace", 51, "BKSP"}, {"escape", 53, "ESC"},
        {"section (ISO)", 10, "LSGT"}, {"command", 55, "LCTL"}, {"right command", 54, "RCTL"},
        {"control", 59, "LCTL"},    {"shift", 56, "LFSH"},     {"option", 58, "LALT"},   {"right option", 61, "RALT"},
        {"caps lock", 57, "CAPS"},  {"F1", 122, "FK01"},       {"F11", 103, "FK11"},     {"F12", 111, "FK12"},
        {"forward delete", 117, "DELE"}, {"home", 115, "HOME"}, {"end", 119, "END"},    {"help", 114, "INS"},
        {"left", 123, "LEFT"},      {"right", 124, "RGHT"},    {"down", 125, "DOWN"},    {"up", 126, "UP"},
        {"keypad 0", 82, "KP0"},    {"keypad enter", 76, "KPEN"}, {"F20", 90, "FK20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyPositionTable::keyName(c.macCode), std::optional<std::string_view>(c.keyName));
    }
    for (uint16_t none : {uint16_t(52), uint16_t(63), uint16_t(127), uint16_t(128), uint16_t(65535)}) {
        EXPECT_FALSE(KeyPositionTable::keyName(none)) << none;
    }
}

TEST(KeyPositionTableTests, EveryNameIsAnXkbKeyNameAndComesBackToItsPosition) {
    for (uint16_t mac : KeyPositionTable::positions()) {
        SCOPED_TRACE(mac);
        const auto name = KeyPositionTable::keyName(mac);
        ASSERT_TRUE(name);
        EXPECT_GE(name->size(), 2u);
        EXPECT_LE(name->size(), 4u);  // XKB key names have at most four characters
        const auto back = KeyPositionTable::macKeyCode(*name);
        ASSERT_TRUE(back);
        // No two positions share a key, except that the Command positions fold onto the Control keys.
        if (mac != 55 && mac != 54) {
            EXPECT_EQ(*back, mac);
        }
        EXPECT_EQ(KeyPositionTable::keyName(*back), name);
    }
    EXPECT_EQ(KeyPositionTable::macKeyCode("LWIN"), std::optional<uint16_t>(55));  // Super is Command
    EXPECT_EQ(KeyPositionTable::macKeyCode("RWIN"), std::optional<uint16_t>(54));
    EXPECT_FALSE(KeyPositionTable::macKeyCode("I248"));
    EXPECT_FALSE(KeyPositionTable::macKeyCode(""));
}

TEST(KeyPositionTableTests, ModifierKeysKnowTheirClass) {
    const std::pair<const char*, std::optional<ModifierClass>> cases[] = {
        {"LFSH", ModifierClass::shift}, {"RTSH", ModifierClass::shift},  {"LCTL", ModifierClass::control},
        {"RCTL", ModifierClass::control}, {"LALT", ModifierClass::alt}, {"RALT", ModifierClass::alt},
        {"LWIN", ModifierClass::super}, {"RWIN", ModifierClass::super}, {"AC01", std::nullopt},
        {"CAPS", std::nullopt},
    };
    for (const auto& [name, modifier] : cases) EXPECT_EQ(KeyPositionTable::modifierClass(name), modifier) << name;
    for (auto c : {ModifierClass::shift, ModifierClass::control, ModifierClass::alt, ModifierClass::super}) {
        EXPECT_EQ(KeyPositionTable::modifierClass(KeyPositionTable::primaryKeyName(c)), c);
    }
}

}  // namespace
