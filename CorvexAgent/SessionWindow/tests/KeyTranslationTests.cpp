#include "CorvexAgent/SessionWindow/KeyTranslation.h"
#include "Platform/X11/KeyPositionTable.h"

#include <QtCore/qnamespace.h>

#include <gtest/gtest.h>

namespace {

TEST(KeyTranslationTests, KeycodesBecomeMacKeyPositions) {
    struct Case {
        const char* name;
        uint32_t xKeycode;  // evdev + 8
        int qtKey;
        std::optional<uint16_t> expected;
    };
    const Case cases[] = {
        {"A", 38, Qt::Key_A, 0},
        {"Q on an AZERTY layout is still the Q position", 24, Qt::Key_A, 12},
        {"return", 36, Qt::Key_Return, 36},
        {"left Control", 37, Qt::Key_Control, 59},
        {"right Control", 105, Qt::Key_Control, 62},
        {"left Super is Command", 133, Qt::Key_Super_L, 55},
        {"right Super is right Command", 134, Qt::Key_Super_R, 54},
        {"left Alt is Option", 64, Qt::Key_Alt, 58},
        {"right Alt (AltGr) is right Option", 108, Qt::Key_AltGr, 61},
        {"left Shift", 50, Qt::Key_Shift, 56},
        {"caps lock", 66, Qt::Key_CapsLock, 57},
        {"F11", 95, Qt::Key_F11, 103},
        {"up", 111, Qt::Key_Up, 126},
        {"keypad enter", 104, Qt::Key_Enter, 76},
        {"no keycode: Qt's key decides", 0, Qt::Key_C, 8},
        {"no keycode, no position", 0, Qt::Key_MediaPlay, std::nullopt},
        {"unknown keycode falls back to Qt's key", 255, Qt::Key_Escape, 53},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyTranslation::macKeyCode(c.xKeycode, c.qtKey), c.expected);
    }
}

TEST(KeyTranslationTests, EveryHostKeyComesBackToItsPosition) {
    // Viewer and host share the position table: a key the viewer sends lands on the same key.
    for (uint16_t mac = 0; mac < 128; ++mac) {
        const auto x = KeyPositionTable::xKeycode(mac);
        if (!x) continue;
        const auto back = KeyPositionTable::macKeyCode(*x);
        ASSERT_TRUE(back) << mac;
        EXPECT_EQ(KeyPositionTable::xKeycode(*back), x) << mac;
        // Only the Command positions fold onto the Control keys.
        if (mac != 55 && mac != 54) {
            EXPECT_EQ(*back, mac) << mac;
        }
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
