// The injector end to end on Xvfb: a small client window records what the X server delivers to it.

#include "CorvexAgent/Display/InputInjector.h"
#include "Platform/Fake/ManualLoop.h"
#include "Platform/Desktop/EventPoster.h"
#include "Platform/Desktop/KeyPositionTable.h"
#include "Platform/X11/KeyboardKeyNames.h"
#include "Platform/Desktop/WindowList.h"
#include "Platform/X11/testing/XEventRecorder.h"
#include "Platform/X11/tests/XTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <cstdlib>
#include <functional>
#include <future>

namespace {

using XTestSupport::withTimeout;
using Recorded = XEventRecorder::Event;

constexpr double kTimeout = 30;
// The recording window, in root coordinates.
constexpr int kWindowX = 200, kWindowY = 100, kWindowWidth = 400, kWindowHeight = 300;

// The injector on the X server named by an environment variable of scripts/test, with the recording
// window focused.
class InjectorOnServer {
protected:
    void start(const char* variable) {
        address_ = XTestSupport::environment(variable);
        ASSERT_FALSE(address_.empty()) << variable << " is not set: run these tests through scripts/test, "
                                          "which starts the test X servers (scripts/services)";
        withTimeout(kTimeout, [&] {
            recorder_ = XEventRecorder::create(address_, kWindowX, kWindowY, kWindowWidth, kWindowHeight);
            ASSERT_TRUE(recorder_);
            auto size = recorder_->rootSize();
            bounds_ = ScreenRect{0, 0, double(size.width), double(size.height)};
            InputInjector::Environment env;
            env.poster = poster_ = EventPoster::create(address_);
            ASSERT_TRUE(env.poster);
            env.windows = WindowList::create(address_);
            env.capturedDisplayBounds = [this] { return std::optional<ScreenRect>(bounds_); };
            env.makeQueue = [this](std::string label) { return loop_.makeQueue(std::move(label)); };
            env.mainQueue = loop_.makeQueue("main");
            env.lockScreen = [this] {
                ++screenLocks_;
                return true;
            };
            injector_ = InputInjector::create(loop_.makeQueue("corvex.server"), env);
        });
    }

    void stop() {
        withTimeout(kTimeout, [&] {
            if (injector_) injector_->releaseHeldKeys();
            injector_.reset();
            recorder_.reset();
        });
    }

    std::string address_;
    ManualLoop loop_;
    ScreenRect bounds_;
    std::unique_ptr<XEventRecorder> recorder_;
    std::shared_ptr<EventPoster> poster_;
    std::shared_ptr<InputInjector> injector_;
    std::atomic<int> screenLocks_{0};
};

class InjectorOnXvfb : public ::testing::Test, protected InjectorOnServer {
protected:
    void SetUp() override { start("ORVANE_TEST_DISPLAY"); }
    void TearDown() override { stop(); }

    // An absolute pointer event at a point of the recording window.
    PointerEvent at(PointerEvent::Kind kind, int windowX, int windowY, std::optional<KeyModifiers> modifiers = {}) {
        PointerEvent p;
        p.kind = kind;
        p.absX = (kWindowX + windowX + 0.5) / bounds_.width;
        p.absY = (kWindowY + windowY + 0.5) / bounds_.height;
        p.modifiers = modifiers;
        return p;
    }

    static std::vector<Recorded> only(const std::vector<Recorded>& events, Recorded::Type type) {
        std::vector<Recorded> result;
        for (const auto& e : events) {
            if (e.type == type) result.push_back(e);
        }
        return result;
    }

    // What the keys typed, read until `count` characters came or nothing came for a few seconds.
    std::u32string readTyped(size_t count) {
        std::u32string typed;
        for (int quiet = 0; typed.size() < count && quiet < 30;) {
            const auto events = only(recorder_->collect(100, 2000), Recorded::Type::keyPress);
            quiet = events.empty() ? quiet + 1 : 0;
            for (const auto& e : events) typed += e.text;
        }
        return typed;
    }
};

TEST_F(InjectorOnXvfb, MovesAndClicksAtTheExpectedPoint) {
    withTimeout(kTimeout, [&] {
        injector_->handle(at(PointerEvent::Kind::move, 50, 60), bounds_);
        injector_->handle(at(PointerEvent::Kind::leftClick, 70, 80), bounds_);
        injector_->handle(at(PointerEvent::Kind::rightClick, 90, 100, KeyModifiers::shift), bounds_);
        auto events = recorder_->collect();

        auto motions = only(events, Recorded::Type::motion);
        ASSERT_FALSE(motions.empty());
        EXPECT_EQ(motions.front().x, 50);
        EXPECT_EQ(motions.front().y, 60);
        auto presses = only(events, Recorded::Type::buttonPress);
        auto releases = only(events, Recorded::Type::buttonRelease);
        ASSERT_EQ(presses.size(), 2u);
        ASSERT_EQ(releases.size(), 2u);
        EXPECT_EQ(presses[0].button, 1u);
        EXPECT_EQ(presses[0].x, 70);
        EXPECT_EQ(presses[0].y, 80);
        EXPECT_EQ(presses[0].rootX, kWindowX + 70);
        EXPECT_EQ(releases[0].button, 1u);
        EXPECT_EQ(presses[1].button, 3u);
        EXPECT_EQ(presses[1].x, 90);
        EXPECT_EQ(presses[1].y, 100);
        EXPECT_EQ(presses[1].state & XEventRecorder::shiftMask, XEventRecorder::shiftMask);  // shift-click
        EXPECT_EQ(releases[1].button, 3u);
    });
}

TEST_F(InjectorOnXvfb, ScrollsBothAxesWithTheWheelButtons) {
    withTimeout(kTimeout, [&] {
        injector_->handle(at(PointerEvent::Kind::move, 10, 10), bounds_);
        auto step = [&](double dx, double dy) {
            ScrollEvent s;
            s.dx = dx;
            s.dy = dy;
            injector_->handle(s);
        };
        step(0, 20);   // two wheel notches (10 points each) up: two clicks
        step(0, -10);  // one down
        step(10, 0);   // one left
        step(-10, 0);  // one right
        auto presses = only(recorder_->collect(), Recorded::Type::buttonPress);
        std::vector<unsigned> buttons;
        for (const auto& p : presses) buttons.push_back(p.button);
        EXPECT_EQ(buttons, (std::vector<unsigned>{4, 4, 5, 6, 7}));
    });
}

TEST_F(InjectorOnXvfb, TypesTextThatReadsBackExactly) {
    withTimeout(kTimeout, [&] {
        injector_->handle(TextInput{"Hello, World 123!", KeyModifiers{}});
        injector_->handle(TextInput{"\xD0\x96\xE2\x82\xAC\xC3\xA9", KeyModifiers{}});  // Ж€é
        std::u32string typed;
        for (const auto& e : only(recorder_->collect(), Recorded::Type::keyPress)) typed += e.text;
        EXPECT_EQ(typed, U"Hello, World 123!\u0416\u20AC\u00E9");
    });
}

TEST_F(InjectorOnXvfb, TypesLongMixedText) {
    // Layout characters typed on their keys (Shift where needed) mixed with characters outside the
    // layout on spare keycodes, read by a client that looks keys up as they arrive.
    std::string text = "The quick brown fox jumps over the lazy dog. 0123456789 ";
    std::u32string expected = U"The quick brown fox jumps over the lazy dog. 0123456789 ";
    for (char32_t cp = 0x0410; cp < 0x041C; ++cp) {  // А..Л
        text += char(0xD0 | (cp >> 6));
        text += char(0x80 | (cp & 0x3F));
        expected += cp;
    }
    withTimeout(kTimeout, [&] {
        auto reading = std::async(std::launch::async, [&] { return recorder_->collect(500); });
        injector_->handle(TextInput{text, KeyModifiers{}});
        std::u32string typed;
        for (const auto& e : only(reading.get(), Recorded::Type::keyPress)) typed += e.text;
        EXPECT_EQ(typed, expected);
    });
}

std::string utf8(const std::u32string& text) {
    std::string out;
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// The X poster, letting the test look at what arrived before each piece of text is typed.
class PacedPoster final : public EventPoster {
public:
    PacedPoster(std::shared_ptr<EventPoster> poster, std::function<void(size_t typedSoFar)> beforeTyping)
        : poster_(std::move(poster)), beforeTyping_(std::move(beforeTyping)) {}
    void motion(int x, int y) override { poster_->motion(x, y); }
    void button(int xButton, bool down) override { poster_->button(xButton, down); }
    void key(uint8_t xKeycode, bool down) override { poster_->key(xKeycode, down); }
    std::optional<uint8_t> keycode(std::string_view name) override { return poster_->keycode(name); }
    void typeText(const std::u32string& text) override {
        beforeTyping_(typed_);
        poster_->typeText(text);
        typed_ += text.size();
    }
    size_t textBatchLength(const std::u32string& text) override { return poster_->textBatchLength(text); }
    void restoreKeyboardMapping() override { poster_->restoreKeyboardMapping(); }
    std::optional<Point> pointerPosition() override { return poster_->pointerPosition(); }
    void warpPointer(int x, int y) override { poster_->warpPointer(x, y); }

private:
    std::shared_ptr<EventPoster> poster_;
    std::function<void(size_t)> beforeTyping_;
    size_t typed_ = 0;
};

TEST_F(InjectorOnXvfb, ALongTextOutsideTheLayoutReadsBackExactly) {
    // As long as one message may be, every character a different ideograph, with some of the
    // layout's characters between: the most keymap changes a message can cause. The client reads
    // each slice before the next one rebinds the keys it was typed with, as a client that keeps up
    // with the typing does.
    std::u32string expected;
    for (char32_t cp = 0x4E00; expected.size() < InputInjector::maxTextCodePoints; ++cp) {
        expected += cp;
        if (cp % 50 == 0) expected += U", ok ";
    }
    expected.resize(InputInjector::maxTextCodePoints);
    std::u32string typed;
    auto readUpTo = [&](size_t count) {
        for (int quiet = 0; typed.size() < count && quiet < 100;) {
            const auto events = only(recorder_->collect(3, 1000), Recorded::Type::keyPress);
            quiet = events.empty() ? quiet + 1 : 0;
            for (const auto& e : events) typed += e.text;
        }
    };
    withTimeout(120, [&] {
        InputInjector::Environment env;
        env.poster = std::make_shared<PacedPoster>(poster_, readUpTo);
        env.makeQueue = [this](std::string label) { return loop_.makeQueue(std::move(label)); };
        env.mainQueue = loop_.makeQueue("main");
        auto injector = InputInjector::create(loop_.makeQueue("corvex.server"), env);
        injector->handle(TextInput{utf8(expected), KeyModifiers{}});
        loop_.runReady();
        readUpTo(expected.size());
        readUpTo(expected.size() + 1);  // nothing more arrives
        EXPECT_EQ(typed.size(), expected.size());
        size_t wrong = 0, first = typed.size();
        for (size_t i = 0; i < std::min(typed.size(), expected.size()); ++i) {
            if (typed[i] == expected[i]) continue;
            ++wrong;
            first = std::min(first, i);
        }
        EXPECT_EQ(wrong, 0u) << "the first at " << first;
    });
}

// A viewer sends each character the layout lacks as a text message of its own, between the keys of
// the layout's characters, as fast as the user types: read back as they arrive, nothing is lost or
// changed.
TEST_F(InjectorOnXvfb, CharactersOutsideTheLayoutSentOneByOneReadBackWhole) {
    const std::vector<std::string> messages = {"ok ", "\u4F60", "\u597D", " ", "\u4E16", "\u754C", "\u4F60",
                                               "\u597D", " 42 ", "\u0416", "\u4F60", "!"};
    const std::u32string expected = U"ok \u4F60\u597D \u4E16\u754C\u4F60\u597D 42 \u0416\u4F60!";
    withTimeout(kTimeout, [&] {
        auto reading = std::async(std::launch::async, [&] { return recorder_->collect(500, 20000); });
        for (const auto& text : messages) {
            injector_->handle(TextInput{text, KeyModifiers{}});
            loop_.runReady();
        }
        std::u32string typed;
        for (const auto& e : only(reading.get(), Recorded::Type::keyPress)) typed += e.text;
        EXPECT_EQ(typed, expected);
    });
}

// A client that answers pings but handles each key press late, so that a batch of presses takes it
// longer than the fixed wait before a spare key is bound again: every character still arrives right,
// because a spare key is bound again only after the client has answered for the presses made with it.
// Whether the client has the focus or the focus follows the pointer onto it.
TEST_F(InjectorOnXvfb, AClientThatHandlesKeysLateStillReadsEveryCharacterRight) {
    std::u32string expected;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 512; ++cp) expected += cp;
    recorder_->answerPings();
    recorder_->setKeyPressDelay(2000);
    for (const bool followsPointer : {false, true}) {
        SCOPED_TRACE(followsPointer ? "the focus follows the pointer" : "the client has the focus");
        if (followsPointer) recorder_->focusFollowsPointer();
        withTimeout(120, [&] {
            auto typing = std::async(std::launch::async, [&] { poster_->typeText(expected); });
            const std::u32string typed = readTyped(expected.size());
            typing.get();
            ASSERT_EQ(typed.size(), expected.size());
            size_t wrong = 0;
            for (size_t i = 0; i < expected.size(); ++i) wrong += typed[i] != expected[i];
            EXPECT_EQ(wrong, 0u);
        });
    }
}

// A client that lists pings but never answers them (hung, or careless) holds the typing up for a
// moment at most: the text still arrives whole and right.
TEST_F(InjectorOnXvfb, AClientThatListsPingsButNeverAnswersStillGetsTheWholeTextRight) {
    std::u32string expected;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 512; ++cp) expected += cp;
    recorder_->answerPings(false);
    withTimeout(60, [&] {
        auto typing = std::async(std::launch::async, [&] { poster_->typeText(expected); });
        const std::u32string typed = readTyped(expected.size());
        typing.get();
        EXPECT_EQ(typed, expected);
    });
}

// A layout group the user has latched (for the next key) does not shift the typed characters, and
// is latched again afterwards.
TEST_F(InjectorOnXvfb, TextArrivesAsSentWithAGroupLatchedAndTheLatchStays) {
    // More ideographs than spare keys: the spares carry a second group, where a latch would move them.
    std::u32string text;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 24; ++cp) text += cp;
    withTimeout(kTimeout, [&] {
        auto type = [&] {
            injector_->handle(TextInput{utf8(text), KeyModifiers{}});
            loop_.runReady();
            std::u32string typed;
            for (const auto& e : only(recorder_->collect(), Recorded::Type::keyPress)) typed += e.text;
            return typed;
        };
        EXPECT_EQ(type(), text);  // the keyboard has two groups from now on
        recorder_->setLatchedGroup(1);
        ASSERT_EQ(recorder_->latchedGroup(), 1);
        EXPECT_EQ(type(), text);
        EXPECT_EQ(recorder_->latchedGroup(), 1);
        recorder_->setLatchedGroup(0);
    });
}

TEST_F(InjectorOnXvfb, TextArrivesAsSentWithCapsLockOnAndTheLockStaysOn) {
    withTimeout(kTimeout, [&] {
        recorder_->setCapsLock(true);
        ASSERT_TRUE(recorder_->capsLock());
        injector_->handle(TextInput{"hello World \xD0\xB6\xD0\x96", KeyModifiers{}});  // жЖ
        loop_.runReady();
        std::u32string typed;
        for (const auto& e : only(recorder_->collect(), Recorded::Type::keyPress)) typed += e.text;
        EXPECT_EQ(typed, U"hello World \u0436\u0416");
        EXPECT_TRUE(recorder_->capsLock());
        recorder_->setCapsLock(false);
    });
}

TEST_F(InjectorOnXvfb, SystemShortcutsDoTheDesktopsActionNotTheirKeys) {
    withTimeout(kTimeout, [&] {
        const auto tab = poster_->keycode("TAB");
        ASSERT_TRUE(tab);
        // Lock screen: the desktop's lock runs and the focused client gets no Ctrl+Q (which would
        // quit it).
        injector_->handle(TextInput{"q", KeyModifiers::control | KeyModifiers::command});
        loop_.runReady();
        EXPECT_EQ(screenLocks_, 1);
        EXPECT_TRUE(only(recorder_->collect(), Recorded::Type::keyPress).empty());
        // Switch app: Alt+Tab, then Alt+Shift+Tab.
        injector_->handle(TextInput{"\t", KeyModifiers::command});
        injector_->handle(TextInput{"\t", KeyModifiers::command | KeyModifiers::shift});
        std::vector<unsigned> tabStates;
        for (const auto& e : only(recorder_->collect(), Recorded::Type::keyPress)) {
            if (e.keycode == *tab) tabStates.push_back(e.state & (XEventRecorder::controlMask | XEventRecorder::altMask |
                                                                  XEventRecorder::shiftMask));
        }
        EXPECT_EQ(tabStates, (std::vector<unsigned>{XEventRecorder::altMask,
                                                    XEventRecorder::altMask | XEventRecorder::shiftMask}));
    });
}

// Which X modifiers a viewer's Command and Control give, by the viewer's kind: Command is Control
// for other viewers (their command-C copies) and Super for ours; Control is Control for both.
TEST_F(InjectorOnXvfb, CommandIsControlOrSuperByTheViewersKind) {
    constexpr unsigned kMask = XEventRecorder::controlMask | XEventRecorder::superMask | XEventRecorder::altMask;
    struct Case {
        const char* name;
        bool commandIsSuper;
        KeyModifiers modifier;
        uint16_t modifierKey;
        unsigned expected;
    };
    const Case cases[] = {
        {"command, another viewer", false, KeyModifiers::command, 55, XEventRecorder::controlMask},
        {"control, another viewer", false, KeyModifiers::control, 59, XEventRecorder::controlMask},
        {"command, our viewer", true, KeyModifiers::command, 55, XEventRecorder::superMask},
        {"right command, our viewer", true, KeyModifiers::command, 54, XEventRecorder::superMask},
        {"control, our viewer", true, KeyModifiers::control, 59, XEventRecorder::controlMask},
    };
    withTimeout(kTimeout, [&] {
        const auto keyC = poster_->keycode("AB03");
        ASSERT_TRUE(keyC);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            injector_->setCommandIsSuper(c.commandIsSuper);
            // The keys of the viewer's keyboard, then the same as a shortcut text.
            injector_->postKey(KeyEvent{c.modifierKey, true, c.modifier});
            injector_->postKey(KeyEvent{8, true, c.modifier});
            injector_->postKey(KeyEvent{8, false, c.modifier});
            injector_->postKey(KeyEvent{c.modifierKey, false, KeyModifiers{}});
            injector_->handle(TextInput{"c", c.modifier});
            injector_->postKey(KeyEvent{8, true, KeyModifiers{}});
            injector_->postKey(KeyEvent{8, false, KeyModifiers{}});
            std::vector<unsigned> states;
            for (const auto& e : only(recorder_->collect(), Recorded::Type::keyPress)) {
                if (e.keycode == *keyC) states.push_back(e.state & kMask);
            }
            EXPECT_EQ(states, (std::vector<unsigned>{c.expected, c.expected, 0u}));
        }
    });
}

TEST_F(InjectorOnXvfb, CommandShiftKeyArrivesAsControlShiftKey) {
    constexpr unsigned kControlShift = XEventRecorder::controlMask | XEventRecorder::shiftMask;
    withTimeout(kTimeout, [&] {
        const auto kKeyK = poster_->keycode("AC08");
        ASSERT_TRUE(kKeyK);
        // As a shortcut text ...
        injector_->handle(TextInput{"K", KeyModifiers::command | KeyModifiers::shift});
        // ... and as the key events of a Mac keyboard: Command, Shift, K, then all released.
        const auto both = KeyModifiers::command | KeyModifiers::shift;
        injector_->postKey(KeyEvent{55, true, KeyModifiers::command});
        injector_->postKey(KeyEvent{56, true, both});
        injector_->postKey(KeyEvent{40, true, both});
        injector_->postKey(KeyEvent{40, false, both});
        injector_->postKey(KeyEvent{56, false, KeyModifiers::command});
        injector_->postKey(KeyEvent{55, false, KeyModifiers{}});
        injector_->postKey(KeyEvent{40, true, KeyModifiers{}});
        injector_->postKey(KeyEvent{40, false, KeyModifiers{}});

        std::vector<Recorded> kPresses;
        for (const auto& e : only(recorder_->collect(), Recorded::Type::keyPress)) {
            if (e.keycode == *kKeyK) kPresses.push_back(e);
        }
        ASSERT_EQ(kPresses.size(), 3u);
        EXPECT_EQ(kPresses[0].state & (kControlShift | XEventRecorder::altMask), kControlShift);
        EXPECT_EQ(kPresses[1].state & (kControlShift | XEventRecorder::altMask), kControlShift);
        EXPECT_EQ(kPresses[2].state & (kControlShift | XEventRecorder::altMask), 0u);  // nothing left held
        EXPECT_EQ(kPresses[2].text, U"k");
    });
}

// Every key position on each test server, whatever keycodes its keymap uses: Xvfb has evdev's, the
// dummy-driver Xorg (no input devices) the older xfree86 set, where UP is 98 rather than 111.
class KeysOnEachServer : public ::testing::TestWithParam<const char*>, protected InjectorOnServer {
protected:
    void SetUp() override {
        if (XTestSupport::environment(GetParam()).empty()) {
            GTEST_SKIP() << GetParam() << " is not set: run these tests through scripts/test";
        }
        start(GetParam());
        if (HasFatalFailure()) return;
        withTimeout(kTimeout, [&] { keyNames_ = KeyboardKeyNames::open(address_); });
        ASSERT_TRUE(keyNames_);
    }
    void TearDown() override { stop(); }

    std::unique_ptr<KeyboardKeyNames> keyNames_;
};

TEST_P(KeysOnEachServer, EveryKeyPositionTypesWhatALocalPressOfItsKeyGives) {
    withTimeout(120, [&] {
        // What a user pressing these keys on this server gets, looked up by name: the same whatever
        // the numbering.
        const std::pair<uint16_t, unsigned long> spotChecks[] = {
            {126, 0xff52 /* Up */},   {125, 0xff54 /* Down */}, {123, 0xff51 /* Left */},
            {124, 0xff53 /* Right */}, {115, 0xff50 /* Home */}, {119, 0xff57 /* End */},
            {117, 0xffff /* Delete */}, {0, 'a'},                {36, 0xff0d /* Return */},
        };
        for (const auto& [position, keysym] : spotChecks) {
            const auto code = keyNames_->keycode(*KeyPositionTable::keyName(position));
            ASSERT_TRUE(code) << position;
            EXPECT_EQ(XEventRecorder::keysymName(recorder_->keysymOf(*code)), XEventRecorder::keysymName(keysym))
                << "position " << position;
        }

        std::vector<std::string> wrong;
        size_t checked = 0;
        for (uint16_t position : KeyPositionTable::positions()) {
            const std::string name(*KeyPositionTable::keyName(position));
            const auto code = keyNames_->keycode(name);
            const unsigned long expected = code ? recorder_->keysymOf(*code) : 0;
            injector_->postKey(KeyEvent{position, true, KeyModifiers{}});
            injector_->postKey(KeyEvent{position, false, KeyModifiers{}});
            std::vector<unsigned long> pressed;
            for (const auto& e : recorder_->collect(40)) {
                if (e.type == Recorded::Type::keyPress) pressed.push_back(e.keysym);
            }
            if (expected == 0) {
                // No such key here, or a key that gives nothing: nothing else may arrive in its place.
                for (unsigned long keysym : pressed) {
                    if (keysym != 0) wrong.push_back(name + ": " + XEventRecorder::keysymName(keysym) + " instead of nothing");
                }
                continue;
            }
            ++checked;
            if (pressed.empty() || pressed.front() != expected) {
                wrong.push_back(name + ": " + (pressed.empty() ? "nothing" : XEventRecorder::keysymName(pressed.front())) +
                                " instead of " + XEventRecorder::keysymName(expected));
            }
        }
        EXPECT_GT(checked, 80u);
        std::string list;
        for (const auto& line : wrong) list += "\n  " + line;
        EXPECT_TRUE(wrong.empty()) << "keys that arrived wrongly on " << address_ << ":" << list;
    });
}

TEST_P(KeysOnEachServer, AKeymapWithOtherKeycodesIsFollowed) {
    if (std::string(GetParam()) != "ORVANE_TEST_DUMMY_DISPLAY") GTEST_SKIP() << "Xvfb keeps its keycodes";
    // Loads the other common keycode set onto the server, and gives the server its own back at the end.
    auto load = [&](const char* keycodes) {
        const std::string command = "setxkbmap -display " + address_ + " -keycodes '" + keycodes + "+aliases(qwerty)'";
        return std::system(command.c_str()) == 0;
    };
    withTimeout(kTimeout, [&] {
        const bool evdev = keyNames_->keycode("UP") == std::optional<uint8_t>(111);
        // The injector's poster has read the names before the change.
        ASSERT_EQ(poster_->keycode("UP"), keyNames_->keycode("UP"));
        ASSERT_TRUE(load(evdev ? "xfree86" : "evdev")) << "setxkbmap (x11-xkb-utils) is needed";
        struct Restore {
            std::function<void()> run;
            ~Restore() { run(); }
        } restore{[&] { load(evdev ? "evdev" : "xfree86"); }};
        const std::optional<uint8_t> up = evdev ? 98 : 111;
        // The server tells the injector's connection of the change; that may take a moment to arrive.
        std::vector<unsigned long> pressed;
        for (int attempt = 0; attempt < 20 && pressed != std::vector<unsigned long>{0xff52}; ++attempt) {
            injector_->postKey(KeyEvent{126, true, KeyModifiers{}});
            injector_->postKey(KeyEvent{126, false, KeyModifiers{}});
            pressed.clear();
            for (const auto& e : recorder_->collect(100)) {
                if (e.type == Recorded::Type::keyPress) pressed.push_back(e.keysym);
            }
        }
        EXPECT_EQ(keyNames_->keycode("UP"), up);
        ASSERT_EQ(pressed.size(), 1u);
        EXPECT_EQ(XEventRecorder::keysymName(pressed[0]), "Up");
    });
}

INSTANTIATE_TEST_SUITE_P(TestServers, KeysOnEachServer,
                         ::testing::Values("ORVANE_TEST_DISPLAY", "ORVANE_TEST_DUMMY_DISPLAY"),
                         [](const auto& info) {
                             return std::string(info.param) == "ORVANE_TEST_DISPLAY" ? "Xvfb" : "DummyXorg";
                         });

}  // namespace
