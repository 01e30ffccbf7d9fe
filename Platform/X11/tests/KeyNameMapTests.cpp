#include "Platform/X11/KeyNameMap.h"

#include <gtest/gtest.h>

namespace {

// A few keys as two real keymaps number and name them: evdev's and the older xfree86 set that a
// server without input devices (the dummy-driver Xorg) uses.
KeyNameMap evdevKeys() {
    KeyNameMap map;
    map.setName(111, "UP");
    map.setName(108, "RALT");
    map.setName(135, "COMP");
    map.setName(133, "LWIN");
    map.addAlias("MENU", "COMP");
    map.addAlias("ALGR", "RALT");
    map.addAlias("LMTA", "LWIN");
    return map;
}

KeyNameMap xfree86Keys() {
    KeyNameMap map;
    map.setName(98, "UP");
    map.setName(113, "RALT");
    map.setName(117, "MENU");
    map.setName(121, "FK16");
    map.addAlias("COMP", "MENU");
    map.addAlias("HNGL", "FK16");
    return map;
}

TEST(KeyNameMapTests, NamesAndAliasesGiveTheServersKeycodes) {
    struct Case {
        const char* name;
        std::optional<uint8_t> evdev;
        std::optional<uint8_t> xfree86;
    };
    const Case cases[] = {
        {"UP", 111, 98},
        {"RALT", 108, 113},
        {"ALGR", 108, std::nullopt},  // an alias only one keymap has
        {"COMP", 135, 117},           // a key name in one, an alias in the other
        {"MENU", 135, 117},
        {"HNGL", std::nullopt, 121},
        {"FK24", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    const KeyNameMap evdev = evdevKeys();
    const KeyNameMap xfree86 = xfree86Keys();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(evdev.keycode(c.name), c.evdev);
        EXPECT_EQ(xfree86.keycode(c.name), c.xfree86);
    }
}

TEST(KeyNameMapTests, AKeycodeHasItsNameFirstThenItsAliases) {
    const KeyNameMap map = evdevKeys();
    EXPECT_EQ(map.names(135), (std::vector<std::string>{"COMP", "MENU"}));
    EXPECT_EQ(map.names(111), (std::vector<std::string>{"UP"}));
    EXPECT_TRUE(map.names(9).empty());
}

TEST(KeyNameMapTests, AKeyNameWinsOverAnAliasAndTheFirstKeycodeKeepsAName) {
    KeyNameMap map;
    map.setName(10, "AE01");
    map.setName(20, "AE01");  // a second keycode of that name does not take it over
    map.setName(30, "AE02");
    map.addAlias("AE02", "AE01");  // an alias spelled like a key name is not used
    EXPECT_EQ(map.keycode("AE01"), std::optional<uint8_t>(10));
    EXPECT_EQ(map.keycode("AE02"), std::optional<uint8_t>(30));
    EXPECT_EQ(map.names(10), (std::vector<std::string>{"AE01"}));
    EXPECT_TRUE(map.names(20).empty());
}

}  // namespace
