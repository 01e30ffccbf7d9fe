#include "CorvexAgent/Display/EventTap.h"

#include "Platform/Fake/RecordingEventPoster.h"

#include <gtest/gtest.h>

namespace {

using Type = InjectedEvent::Type;
using Calls = std::vector<std::string>;

// Keys by the names the poster's keyboard gives them.
constexpr const char* kShiftL = "LFSH";
constexpr const char* kControlL = "LCTL";
constexpr const char* kAltL = "LALT";
constexpr const char* kKeyA = "AC01";
constexpr const char* kKeyK = "AC08";

std::string keyCall(const std::string& name, bool down) { return "key " + name + (down ? " down" : " up"); }

InjectedEvent key(uint16_t macCode, bool down, uint64_t flags) {
    InjectedEvent e;
    e.type = down ? Type::keyDown : Type::keyUp;
    e.keyCode = macCode;
    e.flags = flags;
    e.setsModifiers = true;
    return e;
}

InjectedEvent pointer(Type type, double x, double y, uint64_t flags = 0) {
    InjectedEvent e;
    e.type = type;
    e.x = x;
    e.y = y;
    e.flags = flags;
    e.setsModifiers = true;
    return e;
}

class EventTapTests : public ::testing::Test {
protected:
    std::shared_ptr<RecordingEventPoster> poster = std::make_shared<RecordingEventPoster>();
    EventTap tap{poster};
};

TEST_F(EventTapTests, WheelSignsPickTheButtons) {
    struct Case {
        int32_t wheel1, wheel2;
        Calls calls;
    };
    const Case cases[] = {
        {2, 0, {"button 4 down", "button 4 up", "button 4 down", "button 4 up"}},
        {-1, 0, {"button 5 down", "button 5 up"}},
        {0, 1, {"button 6 down", "button 6 up"}},
        {0, -1, {"button 7 down", "button 7 up"}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wheel1) + "," + std::to_string(c.wheel2));
        poster->clear();
        InjectedEvent e;
        e.type = Type::scrollWheel;
        e.wheel1 = c.wheel1;
        e.wheel2 = c.wheel2;
        tap.post(e);
        EXPECT_EQ(poster->calls, c.calls);
    }
    poster->clear();
    InjectedEvent huge;
    huge.type = Type::scrollWheel;
    huge.wheel1 = INT32_MIN;
    tap.post(huge);
    EXPECT_EQ(poster->calls.size(), size_t(2 * EventTap::maxClicksPerEvent));
}

TEST_F(EventTapTests, PointerEventsMoveThenPressAtTheirPixel) {
    tap.post(pointer(Type::leftMouseDown, 10.7, 20.2));
    tap.post(pointer(Type::leftMouseDragged, 12.0, 20.9));
    tap.post(pointer(Type::leftMouseUp, 12.0, 20.9));
    tap.post(pointer(Type::rightMouseDown, 3, 4));
    tap.post(pointer(Type::rightMouseUp, 3, 4));
    EXPECT_EQ(poster->calls, (Calls{"motion 10 20", "button 1 down", "motion 12 20", "motion 12 20", "button 1 up",
                                    "motion 3 4", "button 3 down", "motion 3 4", "button 3 up"}));
}

TEST_F(EventTapTests, AHeldShiftSurvivesTheNextKeys) {
    tap.post(key(56, true, EventFlags::shift));  // the viewer presses Shift
    tap.post(key(0, true, EventFlags::shift));
    tap.post(key(0, false, EventFlags::shift));
    EXPECT_EQ(poster->calls, (Calls{keyCall(kShiftL, true), keyCall(kKeyA, true), keyCall(kKeyA, false)}));
    poster->clear();
    tap.post(key(56, false, 0));  // and lets it go
    tap.post(key(0, true, 0));
    EXPECT_EQ(poster->calls, (Calls{keyCall(kShiftL, false), keyCall(kKeyA, true)}));
}

TEST_F(EventTapTests, AShortcutWithoutHeldModifiersPressesThemAroundTheKey) {
    tap.post(key(40, true, EventFlags::command | EventFlags::shift));
    tap.post(key(40, false, EventFlags::command | EventFlags::shift));
    EXPECT_EQ(poster->calls, (Calls{keyCall(kShiftL, true), keyCall(kControlL, true), keyCall(kKeyK, true),
                                    keyCall(kKeyK, false), keyCall(kControlL, false), keyCall(kShiftL, false)}));
    EXPECT_TRUE(poster->keysDown.empty());
}

TEST_F(EventTapTests, CommandAndControlShareTheControlKey) {
    tap.post(key(55, true, EventFlags::command));
    tap.post(key(59, true, EventFlags::command | EventFlags::control));
    tap.post(key(59, false, EventFlags::command));
    EXPECT_EQ(poster->calls, (Calls{keyCall(kControlL, true)}));
    tap.post(key(55, false, 0));
    EXPECT_EQ(poster->calls, (Calls{keyCall(kControlL, true), keyCall(kControlL, false)}));
}

TEST_F(EventTapTests, KeysGoWhereTheKeyboardNamesThemAndComeUpWhereTheyWentDown) {
    poster->keycodes = {{"UP", 98}, {"LFSH", 50}};
    poster->missingKeys = {"FK20"};
    tap.post(key(126, true, 0));
    EXPECT_EQ(poster->keysDown, (std::vector<uint8_t>{98}));
    // The server's keyboard changes while the key is down: its release still goes to keycode 98.
    poster->keycodes = {{"UP", 111}, {"LFSH", 50}};
    tap.post(key(126, false, 0));
    tap.post(key(90, true, 0));  // F20: this keyboard has no such key
    tap.post(key(90, false, 0));
    EXPECT_EQ(poster->calls, (Calls{"key UP down", "key 98 up"}));
    EXPECT_TRUE(poster->keysDown.empty());
    // A Shift the message wants but this keyboard lacks is not pressed in its place.
    poster->clear();
    poster->missingKeys = {"LFSH"};
    tap.post(key(0, true, EventFlags::shift));
    EXPECT_EQ(poster->calls, (Calls{keyCall(kKeyA, true)}));
}

TEST_F(EventTapTests, AModifierKeyIsPressedAloneNotAfterItsLeftTwin) {
    tap.post(key(61, true, EventFlags::option));  // right Option (AltGr)
    tap.post(key(0, true, EventFlags::option));
    tap.post(key(0, false, EventFlags::option));
    tap.post(key(61, false, 0));
    tap.post(key(60, true, EventFlags::shift));  // right Shift
    EXPECT_EQ(poster->calls, (Calls{"key RALT down", keyCall(kKeyA, true), keyCall(kKeyA, false), "key RALT up",
                                    "key RTSH down"}));
}

TEST_F(EventTapTests, EachCapsLockReportIsOneStrokeOfTheLock) {
    constexpr const char* kCapsLock = "CAPS";
    tap.post(key(57, true, 0));
    tap.post(key(57, false, 0));
    EXPECT_EQ(poster->calls, (Calls{keyCall(kCapsLock, true), keyCall(kCapsLock, false), keyCall(kCapsLock, true),
                                    keyCall(kCapsLock, false)}));
}

TEST_F(EventTapTests, PointerModifiersFollowTheMessage) {
    // Shift-click with no Shift key held: pressed for the click only.
    tap.post(pointer(Type::leftMouseDown, 1, 1, EventFlags::shift));
    EXPECT_EQ(poster->calls, (Calls{keyCall(kShiftL, true), "motion 1 1", "button 1 down", keyCall(kShiftL, false)}));
    // A message that no longer holds Option releases the viewer's Option key.
    poster->clear();
    tap.post(key(58, true, EventFlags::option));
    tap.post(pointer(Type::mouseMoved, 2, 2, 0));
    EXPECT_EQ(poster->calls, (Calls{keyCall(kAltL, true), keyCall(kAltL, false), "motion 2 2"}));
    // Events the host makes itself (momentum, releases) leave the keyboard alone.
    poster->clear();
    tap.post(key(56, true, EventFlags::shift));
    InjectedEvent momentum;
    momentum.type = Type::scrollWheel;
    momentum.wheel1 = 1;
    tap.post(momentum);
    EXPECT_EQ(poster->calls, (Calls{keyCall(kShiftL, true), "button 4 down", "button 4 up"}));
}

TEST_F(EventTapTests, TextIsTypedOnceAndReleaseKeyboardLetsEverythingGo) {
    InjectedEvent down;
    down.type = Type::keyDown;
    down.text = U"\u0416\u20AC";
    down.setsModifiers = true;
    InjectedEvent up = down;
    up.type = Type::keyUp;
    tap.post(down);
    tap.post(up);
    EXPECT_EQ(poster->calls, (Calls{"text U+0416 U+20AC"}));

    poster->clear();
    tap.post(key(55, true, EventFlags::command));
    tap.post(key(0, true, EventFlags::command | EventFlags::shift));  // Shift pressed by the tap itself
    tap.post(key(63, true, EventFlags::command | EventFlags::shift));  // Fn: no key here
    InjectedEvent release;
    release.type = Type::releaseKeyboard;
    tap.post(release);
    EXPECT_TRUE(poster->keysDown.empty());
    EXPECT_EQ(poster->calls.size(), 6u);
}

}  // namespace
