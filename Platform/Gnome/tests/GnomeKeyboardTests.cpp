// What the GNOME backend reads from the desktop's keyboard settings, without a desktop: the
// accelerators of its own shortcuts as keys to press, and which characters a layout can type.

#include "Platform/Gnome/GnomeKeyboardLayout.h"
#include "Platform/Gnome/GnomeKeybindings.h"

#include <gtest/gtest.h>

namespace {

using Keys = std::optional<std::vector<std::string>>;

TEST(GnomeKeybindings, AcceleratorsBecomeTheKeysThatPressThemModifiersFirst) {
    const std::pair<const char*, Keys> cases[] = {
        {"<Control><Alt>Left", std::vector<std::string>{"LCTL", "LALT", "LEFT"}},
        {"<Super>Page_Up", std::vector<std::string>{"LWIN", "PGUP"}},
        {"<Primary><Shift>F4", std::vector<std::string>{"LCTL", "LFSH", "FK04"}},
        {"<Mod4>d", std::vector<std::string>{"LWIN", "AC03"}},
        {"Super_L", std::vector<std::string>{"LWIN"}},
        {"<Super>exclam", std::vector<std::string>{"LWIN", "LFSH", "AE01"}},  // a shifted symbol takes Shift
        {"", std::nullopt},
        {"disabled", std::nullopt},
        {"<Control>", std::nullopt},          // no key
        {"<Hyper>Left", std::nullopt},        // a modifier the standard positions lack
        {"<Control>NoSuchKey", std::nullopt},
        {"<Control", std::nullopt},
    };
    for (const auto& [accelerator, expected] : cases) EXPECT_EQ(GnomeKeybindings::parse(accelerator), expected) << accelerator;
}

TEST(GnomeKeyboardLayout, ALayoutTypesItsOwnCharactersAndNoOthers) {
    const auto us = GnomeKeyboardLayout::compile({"us", "", ""});
    const auto german = GnomeKeyboardLayout::compile(GnomeKeyboardLayout::fromSource("de+nodeadkeys", ""));
    ASSERT_TRUE(us && german);
    EXPECT_EQ(german->names().variant, "nodeadkeys");
    struct Case {
        char32_t character;
        bool onUS, onGerman;
    };
    const Case cases[] = {{U'a', true, true},   {U'~', true, true},    {U'ü', false, true}, {U'ß', false, true},
                          {U'Ä', false, true},  {U'你', false, false},  {U'\U0001F642', false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(us->canType(c.character), c.onUS) << uint32_t(c.character);
        EXPECT_EQ(german->canType(c.character), c.onGerman) << uint32_t(c.character);
    }
}

}  // namespace
