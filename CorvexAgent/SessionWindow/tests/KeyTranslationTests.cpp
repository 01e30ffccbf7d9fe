#include "CorvexAgent/SessionWindow/KeyTranslation.h"
#include "Platform/Desktop/KeyPositionTable.h"

#include <QtCore/qnamespace.h>

#include <gtest/gtest.h>

namespace {

TEST(KeyTranslationTests, KeyNamesBecomeMacKeyPositions) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        Names keyNames;  // the local server's names for the event's keycode
        int qtKey;
        std::optional<uint16_t> expected;
    };
    const Case cases[] = {
        {"A", {"AC01"}, Qt::Key_A, 0},
        {"Q on an AZERTY layout is still the Q position", {"AD01"}, Qt::Key_A, 12},
        {"return", {"RTRN"}, Qt::Key_Return, 36},
        {"left Control", {"LCTL"}, Qt::Key_Control, 59},
        {"right Control", {"RCTL"}, Qt::Key_Control, 62},
        {"left Super is Command", {"LWIN", "LMTA"}, Qt::Key_Super_L, 55},
        {"right Super is right Command", {"RWIN"}, Qt::Key_Super_R, 54},
        {"left Alt is Option", {"LALT"}, Qt::Key_Alt, 58},
        {"right Alt (AltGr) is right Option", {"RALT", "ALGR"}, Qt::Key_AltGr, 61},
        {"left Shift", {"LFSH"}, Qt::Key_Shift, 56},
        {"caps lock", {"CAPS"}, Qt::Key_CapsLock, 57},
        {"F11", {"FK11"}, Qt::Key_F11, 103},
        {"up", {"UP"}, Qt::Key_Up, 126},
        {"keypad enter", {"KPEN"}, Qt::Key_Enter, 76},
        {"the menu key by its alias", {"MENU", "COMP"}, Qt::Key_Menu, 110},
        {"no keycode: Qt's key decides", {}, Qt::Key_C, 8},
        {"no keycode, no position", {}, Qt::Key_MediaPlay, std::nullopt},
        {"a key without a position falls back to Qt's key", {"I248"}, Qt::Key_Escape, 53},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyTranslation::macKeyCode(c.keyNames, c.qtKey), c.expected);
    }
}

TEST(KeyTranslationTests, EveryHostKeyComesBackToItsPosition) {
    // Viewer and host share the position table: a key the viewer sends lands on the same key.
    for (uint16_t mac : KeyPositionTable::positions()) {
        const auto name = KeyPositionTable::keyName(mac);
        const auto back = KeyTranslation::macKeyCode({std::string(*name)}, 0);
        ASSERT_TRUE(back) << mac;
        EXPECT_EQ(KeyPositionTable::keyName(*back), name) << mac;
    }
}

TEST(KeyTranslationTests, ModifiersAndModifierKeys) {
    EXPECT_EQ(KeyTranslation::modifiers(Qt::MetaModifier | Qt::ShiftModifier).rawValue, 9);
    EXPECT_EQ(KeyTranslation::modifiers(Qt::AltModifier | Qt::ControlModifier).rawValue, 6);
    EXPECT_EQ(KeyTranslation::modifiers(Qt::KeypadModifier).rawValue, 0);
    EXPECT_EQ(KeyTranslation::modifierOfKey(54), KeyModifiers::command);
    EXPECT_EQ(KeyTranslation::modifierOfKey(60), KeyModifiers::shift);
    EXPECT_EQ(KeyTranslation::modifierOfKey(61), KeyModifiers::option);
    EXPECT_EQ(KeyTranslation::modifierOfKey(62), KeyModifiers::control);
    EXPECT_EQ(KeyTranslation::modifierOfKey(57), std::nullopt);
    EXPECT_EQ(KeyTranslation::modifierOfKey(0), std::nullopt);
}

}  // namespace
