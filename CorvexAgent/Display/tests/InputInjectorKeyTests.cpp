#include "CorvexAgent/Display/tests/InjectorFixture.h"

#include "CorvexAgent/Display/KeyMap.h"

#include <functional>
#include <map>
#include <thread>
#include <tuple>

namespace {

using Type = InjectedEvent::Type;

struct KeyStroke {
    uint16_t keyCode;
    uint64_t flags;
    bool operator==(const KeyStroke&) const = default;
};

// Key down/up pairs of the recorded events, checked to come in pairs with equal codes and flags.
std::vector<KeyStroke> strokes(const std::vector<InjectedEvent>& events) {
    std::vector<KeyStroke> result;
    for (size_t i = 0; i + 1 < events.size(); i += 2) {
        EXPECT_EQ(events[i].type, Type::keyDown);
        EXPECT_EQ(events[i + 1].type, Type::keyUp);
        EXPECT_EQ(events[i].keyCode, events[i + 1].keyCode);
        EXPECT_EQ(events[i].flags, events[i + 1].flags);
        result.push_back({events[i].keyCode, events[i].flags});
    }
    EXPECT_EQ(events.size() % 2, 0u);
    return result;
}

using KeyTests = InjectorFixture;

TEST(KeyMapTests, HoldsTheUnshiftedUSCharacters) {
    EXPECT_EQ(KeyMap::table().size(), 48u);
    const std::pair<char32_t, uint16_t> samples[] = {
        {U'a', 0}, {U'b', 11}, {U'q', 12}, {U'5', 23}, {U'0', 29}, {U'=', 24}, {U'\'', 39}, {U'`', 50}, {U' ', 49},
    };
    for (auto [c, code] : samples) EXPECT_EQ(KeyMap::keyCode(c), code) << char(c);
    EXPECT_FALSE(KeyMap::keyCode(U'A'));
    EXPECT_FALSE(KeyMap::keyCode(U'!'));
    EXPECT_FALSE(KeyMap::keyCode(U'é'));
}

TEST_F(KeyTests, ModifiedTextPressesItsFirstCharactersKey) {
    struct Case {
        const char* name;
        std::string text;
        KeyModifiers modifiers;
        std::vector<KeyStroke> expected;
    };
    const Case cases[] = {
        {"capital A with command and shift", "A", KeyModifiers::command | KeyModifiers::shift, {{0, 0x120000}}},
        {"only the first character counts", "Ab", KeyModifiers::command, {{0, 0x100000}}},
        {"a space with control", " ", KeyModifiers::control, {{49, 0x40000}}},
        {"a character outside the table", "\xC3\xA9", KeyModifiers::command, {}},
        {"empty text", "", KeyModifiers::command, {}},
        {"bits without meaning still make a shortcut", "c", KeyModifiers{16}, {{8, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        injector->handle(TextInput{c.text, c.modifiers});
        EXPECT_EQ(strokes(events), c.expected);
        EXPECT_TRUE(injector->heldKeys().empty());
    }
}

TEST_F(KeyTests, PlainTextIsTypedWholeInOnePair) {
    struct Case {
        const char* name;
        std::string text;
        std::u32string expected;
    };
    const Case cases[] = {
        {"an accented letter", "\xC3\xA9", U"\u00E9"},
        {"eleven characters", "Hello world", U"Hello world"},
        {"beyond the basic plane", "\xF0\x9F\x98\x80!", U"\U0001F600!"},
        {"a malformed byte", "a\xFF" "b", U"a\uFFFDb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        injector->handle(TextInput{c.text, KeyModifiers{}});
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].type, Type::keyDown);
        EXPECT_EQ(events[1].type, Type::keyUp);
        for (const auto& e : events) {
            EXPECT_EQ(e.text, c.expected);
            EXPECT_EQ(e.keyCode, 0);
            EXPECT_EQ(e.flags, 0u);
        }
    }
    events.clear();
    injector->handle(TextInput{"", KeyModifiers{}});
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(injector->heldKeys().empty());
}

// The texts of the typed key-downs, in order; any other event shows as "*".
std::vector<std::u32string> typedTexts(const std::vector<InjectedEvent>& events) {
    std::vector<std::u32string> texts;
    for (const auto& e : events) {
        if (e.type == Type::keyUp && !e.text.empty()) continue;
        texts.push_back(e.type == Type::keyDown && !e.text.empty() ? e.text : U"*");
    }
    return texts;
}

TEST_F(KeyTests, LongTextIsCutAtTheBound) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "\xD0\x96";  // Ж
    injector->handle(TextInput{text, KeyModifiers{}});
    loop.runReady();
    size_t typed = 0;
    for (const auto& slice : typedTexts(events)) typed += slice.size();
    EXPECT_EQ(typed, InputInjector::maxTextCodePoints);
}

TEST_F(KeyTests, LongTextIsTypedInSlicesWithTheQueuesOtherWorkBetween) {
    poster->textBatch = 3;  // three characters per keymap change
    injector->handle(TextInput{"abcdefgh", KeyModifiers{}});
    EXPECT_TRUE(injector->typingText());
    // A heartbeat arriving while the text is typed is answered between two slices.
    queue->async([&] { events.push_back(InjectedEvent{}); });
    loop.runReady();
    EXPECT_EQ(typedTexts(events), (std::vector<std::u32string>{U"abc", U"def", U"*", U"gh"}));
    EXPECT_FALSE(injector->typingText());

    // A slice is never longer than the bound, whatever the keymap allows.
    poster->textBatch = 0;
    events.clear();
    injector->handle(TextInput{std::string(InputInjector::textSliceCodePoints + 1, 'x'), KeyModifiers{}});
    loop.runReady();
    const auto slices = typedTexts(events);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].size(), InputInjector::textSliceCodePoints);
}

TEST_F(KeyTests, ASliceWhoseSpareKeysAreNotFreeYetWaitsWithoutHoldingTheQueue) {
    poster->textBatch = 2;
    injector->handle(TextInput{"abcdef", KeyModifiers{}});
    poster->textWait = 0.05;  // the keys the next slices need were pressed a moment ago
    queue->async([&] { events.push_back(InjectedEvent{}); });
    loop.runReady();
    EXPECT_EQ(typedTexts(events), (std::vector<std::u32string>{U"ab", U"*"}));
    EXPECT_TRUE(injector->typingText());
    poster->textWait = 0;
    loop.advance(0.05);
    EXPECT_EQ(typedTexts(events), (std::vector<std::u32string>{U"ab", U"*", U"cd", U"ef"}));

    // A key arriving while a slice waits waits behind the text, and the queue's other work still
    // runs meanwhile: the text is not typed at once to make way for the key.
    events.clear();
    injector->handle(TextInput{"abcdef", KeyModifiers{}});
    poster->textWait = 0.05;
    loop.runReady();
    injector->postKey(KeyEvent{0, true, KeyModifiers{}});
    queue->async([&] { events.push_back(InjectedEvent{}); });
    loop.runReady();
    EXPECT_EQ(typedTexts(events), (std::vector<std::u32string>{U"ab", U"*"}));
    poster->textWait = 0;
    loop.advance(0.05);
    EXPECT_EQ(typedTexts(events), (std::vector<std::u32string>{U"ab", U"*", U"cd", U"ef", U"*"}));
    EXPECT_FALSE(injector->typingText());
    injector->releaseHeldKeys();
}

TEST_F(KeyTests, ASliceWaitingForItsKeysIsTypedAsSoonAsThePosterSaysTheyAreFree) {
    poster->textBatch = 2;
    injector->handle(TextInput{"abcdef", KeyModifiers{}});
    poster->textWait = 1.0;  // the client the keys went to has not answered for them yet
    loop.runReady();
    EXPECT_EQ(typedTexts(events), (std::vector<std::u32string>{U"ab"}));
    // It answers: the poster says so (from a thread of its own) and the rest is typed at once.
    ASSERT_TRUE(poster->textSooner);
    poster->textWait = 0;
    std::thread([sooner = poster->textSooner] { sooner(); }).join();
    loop.runReady();
    EXPECT_EQ(typedTexts(events), (std::vector<std::u32string>{U"ab", U"cd", U"ef"}));
    // The wait's own end types nothing twice.
    loop.advance(1.0);
    EXPECT_EQ(typedTexts(events), (std::vector<std::u32string>{U"ab", U"cd", U"ef"}));
}

TEST_F(KeyTests, InputAfterATextWaitsUntilItIsTyped) {
    poster->textBatch = 2;
    struct Case {
        const char* name;
        std::function<void()> then;
        std::vector<std::u32string> expected;
    };
    PointerEvent click;
    click.kind = PointerEvent::Kind::leftClick;
    click.absX = click.absY = 0.5;
    const Case cases[] = {
        {"a second text", [&] { injector->handle(TextInput{"xy", KeyModifiers{}}); }, {U"ab", U"cd", U"ex", U"y"}},
        {"a key", [&] { injector->postKey(KeyEvent{0, true, KeyModifiers{}}); }, {U"ab", U"cd", U"e", U"*"}},
        {"a shortcut", [&] { injector->handle(TextInput{"v", KeyModifiers::command}); },
         {U"ab", U"cd", U"e", U"*", U"*"}},
        {"a click", [&] { injector->handle(click, display); }, {U"ab", U"cd", U"e", U"*", U"*", U"*"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        injector->handle(TextInput{"abcde", KeyModifiers{}});
        c.then();
        loop.runReady();
        EXPECT_EQ(typedTexts(events), c.expected);
        injector->releaseHeldKeys();
    }
    // The session's end drops what was not typed yet.
    events.clear();
    injector->handle(TextInput{"abcde", KeyModifiers{}});
    injector->releaseHeldKeys();
    loop.runReady();
    EXPECT_EQ(typedTexts(events), (std::vector<std::u32string>{U"ab", U"*"}));
}

TEST(KeyMapTests, WellKnownCombinationsAreSystemShortcuts) {
    using KeyMap::SystemShortcut;
    const auto command = KeyModifiers::command, control = KeyModifiers::control, shift = KeyModifiers::shift;
    const std::tuple<char32_t, KeyModifiers, std::optional<SystemShortcut>> cases[] = {
        {U'q', control | command, SystemShortcut::lockScreen},
        {U'q', command, std::nullopt},                        // quit stays a key
        {U'q', control | command | shift, std::nullopt},
        {U'\t', command, SystemShortcut::switchApp},
        {U'\t', command | shift, SystemShortcut::switchAppBackward},
        {U'\t', control, std::nullopt},
        {U' ', command, SystemShortcut::search},
        {U' ', control, std::nullopt},
        {U' ', command | KeyModifiers::option, std::nullopt},
        {U'c', command, std::nullopt},
        {U'q', KeyModifiers(uint8_t(control.rawValue | command.rawValue | 16)), SystemShortcut::lockScreen},
    };
    for (const auto& [character, modifiers, expected] : cases) {
        EXPECT_EQ(KeyMap::systemShortcut(character, modifiers), expected)
            << uint32_t(character) << " with " << int(modifiers.rawValue);
    }
}

TEST_F(KeyTests, SystemShortcutsPerformTheDesktopsAction) {
    // Lock screen: the desktop's lock, no key at all.
    injector->handle(TextInput{"Q", KeyModifiers::control | KeyModifiers::command});
    EXPECT_EQ(screenLocks, 0);  // on the window-manager queue
    loop.runReady();
    EXPECT_EQ(screenLocks, 1);
    EXPECT_TRUE(events.empty());

    // Switching applications: Alt+Tab, and with Shift backwards.
    injector->handle(TextInput{"\t", KeyModifiers::command});
    injector->handle(TextInput{"\t", KeyModifiers::command | KeyModifiers::shift});
    EXPECT_EQ(strokes(events), (std::vector<KeyStroke>{{48, 0x80000}, {48, 0xA0000}}));

    // Search: the overview, as the gesture opens it.
    events.clear();
    injector->handle(TextInput{" ", KeyModifiers::command});
    loop.runReady();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, Type::overviewKey);
    EXPECT_TRUE(injector->heldKeys().empty());
}

// On a desktop that binds its own keys to these actions (GNOME), a shortcut presses exactly the
// desktop's binding for its action: app switching the switcher's, search the overview's. An action the
// desktop binds nothing to, or a lock it does not have, does nothing, and the viewer hears of it.
TEST_F(KeyTests, SystemShortcutsPressTheDesktopsBindingsAndTellWhenItHasNone) {
    using KeyMap::SystemShortcut;
    using Keys = std::optional<std::vector<std::string>>;
    std::map<SystemShortcut, Keys> bound{{SystemShortcut::switchApp, std::vector<std::string>{"LWIN", "TAB"}},
                                         {SystemShortcut::switchAppBackward, std::nullopt}};
    bool locks = true;
    InputInjector::Environment env;
    env.poster = poster;
    env.tap = [this](const InjectedEvent& e) { events.push_back(e); };
    env.makeQueue = [this](std::string label) { return loop.makeQueue(std::move(label)); };
    env.mainQueue = mainQueue;
    env.gestureKeys = [](SystemGesture) -> Keys { return std::vector<std::string>{"LWIN"}; };
    env.shortcutKeys = [&](SystemShortcut shortcut) { return bound[shortcut]; };
    env.lockScreen = [&] { return locks; };
    auto desktop = InputInjector::create(queue, env);
    std::vector<InputInjector::Shortfall> told;
    desktop->setShortfallObserver([&](InputInjector::Shortfall s) { told.push_back(s); });
    auto chord = [&] {
        std::vector<std::string> names;
        for (const auto& e : events) {
            EXPECT_EQ(e.type, Type::desktopKeys);
            names.insert(names.end(), e.keyNames.begin(), e.keyNames.end());
        }
        events.clear();
        return names;
    };
    struct Case {
        const char* name;
        TextInput shortcut;
        std::vector<std::string> keys;
        bool unbound;
    };
    const Case cases[] = {
        {"switch applications", {"\t", KeyModifiers::command}, {"LWIN", "TAB"}, false},
        {"search", {" ", KeyModifiers::command}, {"LWIN"}, false},
        {"switch backwards, bound to nothing", {"\t", KeyModifiers::command | KeyModifiers::shift}, {}, true},
        {"lock", {"q", KeyModifiers::command | KeyModifiers::control}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        told.clear();
        desktop->handle(c.shortcut);
        loop.runReady();
        EXPECT_EQ(chord(), c.keys);
        EXPECT_EQ(told.size(), c.unbound ? 1u : 0u);
    }
    // A desktop without a lock to use.
    told.clear();
    locks = false;
    desktop->handle(TextInput{"q", KeyModifiers::command | KeyModifiers::control});
    loop.runReady();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(told, std::vector<InputInjector::Shortfall>{InputInjector::Shortfall::shortcutUnbound});
}

TEST_F(KeyTests, TypingGivesTheKeyboardMappingBackOnceIdle) {
    injector->handle(TextInput{"x", KeyModifiers{}});
    loop.advance(0.9);
    injector->handle(TextInput{"y", KeyModifiers{}});
    loop.advance(0.9);
    EXPECT_TRUE(poster->calls.empty());
    loop.advance(0.2);
    EXPECT_EQ(poster->calls, std::vector<std::string>{"restore"});
}

TEST_F(KeyTests, SessionKeysAreRememberedUntilReleased) {
    injector->postKey(KeyEvent{40, true, KeyModifiers::command | KeyModifiers::shift});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, Type::keyDown);
    EXPECT_EQ(events[0].flags, 0x120000u);
    EXPECT_TRUE(events[0].setsModifiers);
    EXPECT_EQ(injector->heldKeys(), (std::set<uint16_t>{40}));

    // A release of a key never pressed is posted and changes nothing else.
    injector->postKey(KeyEvent{2, false, KeyModifiers{}});
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(injector->heldKeys(), (std::set<uint16_t>{40}));

    // A position with no key on this host posts nothing.
    injector->postKey(KeyEvent{63, true, KeyModifiers{}});
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(injector->heldKeys(), (std::set<uint16_t>{40}));

    events.clear();
    injector->postKey(KeyEvent{56, true, KeyModifiers::shift});
    injector->releaseHeldKeys();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].type, Type::keyUp);
    EXPECT_EQ(events[2].type, Type::keyUp);
    EXPECT_EQ(events[1].keyCode + events[2].keyCode, 40 + 56);
    EXPECT_EQ(events[1].flags | events[2].flags, 0u);
    EXPECT_EQ(events[3].type, Type::releaseKeyboard);
    EXPECT_TRUE(injector->heldKeys().empty());
}

TEST_F(KeyTests, DesktopGesturesUseTheWindowManager) {
    windows->desktopState = WindowList::Desktops{0, 3};
    injector->perform(SystemGesture::spaceLeft);  // already on the first desktop
    injector->perform(SystemGesture::spaceRight);
    injector->perform(SystemGesture::showDesktop);
    loop.runReady();
    EXPECT_EQ(windows->requests, (std::vector<std::string>{"desktop 1", "showing 1"}));
    windows->desktopState = WindowList::Desktops{2, 3};
    windows->showing = true;
    windows->requests.clear();
    injector->perform(SystemGesture::spaceRight);  // already on the last one
    injector->perform(SystemGesture::spaceLeft);
    injector->perform(SystemGesture::showDesktop);
    loop.runReady();
    EXPECT_EQ(windows->requests, (std::vector<std::string>{"desktop 1", "showing 0"}));
    EXPECT_TRUE(events.empty());
}

TEST_F(KeyTests, WithoutAWindowManagerGesturesFallBackToShortcuts) {
    windows->windowManager = false;
    const std::pair<SystemGesture, KeyStroke> cases[] = {
        {SystemGesture::showDesktop, {103, 0}},
        {SystemGesture::spaceLeft, {123, 0x40000}},
        {SystemGesture::spaceRight, {124, 0x40000}},
        {SystemGesture::appExpose, {125, 0x40000}},
        {SystemGesture::missionControl, {126, 0x40000}},
    };
    for (const auto& [gesture, stroke] : cases) {
        events.clear();
        injector->perform(gesture);
        loop.runReady();
        EXPECT_EQ(strokes(events), std::vector<KeyStroke>{stroke});
    }
    EXPECT_TRUE(windows->requests.empty());
    EXPECT_TRUE(injector->heldKeys().empty());
}

TEST_F(KeyTests, OverviewFirstBringsTheCursorOntoTheCapturedDisplay) {
    struct Case {
        const char* name;
        std::optional<ScreenPoint> last;
        EventPoster::Point cursor;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"to the centre", std::nullopt, {2500, 100}, {"warp 960 540"}},
        {"to the last injected point", ScreenPoint{1440, 270}, {2500, 100}, {"warp 1440 270"}},
        {"already there", ScreenPoint{1440, 270}, {5, 5}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = makeInjector();
        if (c.last) {
            PointerEvent move;
            move.absX = c.last->x / 1920;
            move.absY = c.last->y / 1080;
            fresh->handle(move, display);
        }
        poster->pointer = c.cursor;
        poster->calls.clear();
        events.clear();
        fresh->openMissionControl();
        EXPECT_TRUE(poster->calls.empty());  // the work happens on the main queue
        loop.runReady();
        EXPECT_EQ(poster->calls, c.calls);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, Type::overviewKey);
    }
}

TEST(DesktopInjectorTests, WithoutADisplayEverythingIsANoOp) {
    ManualLoop loop;
    MainQueue::install(loop.makeQueue("main"));
    auto injector = InputInjector::createForDesktop(loop.makeQueue("corvex.server"), nullptr, ":65000");
    ASSERT_TRUE(injector);
    PointerEvent click;
    click.kind = PointerEvent::Kind::leftClick;
    injector->handle(click, ScreenRect{0, 0, 100, 100});
    ScrollEvent scroll;
    scroll.dy = 90;
    injector->handle(scroll);
    injector->handle(TextInput{"hi", KeyModifiers{}});
    injector->postKey(KeyEvent{0, true, KeyModifiers::shift});
    injector->perform(SystemGesture::missionControl);
    injector->perform(SystemGesture::spaceLeft);
    loop.advance(2);
    // No cursor to read and no display: the origin of the 1920 x 1080 stand-in.
    EXPECT_EQ(injector->currentNormalizedPosition(), (ScreenPoint{0, 0}));
    injector->releaseHeldKeys();
    EXPECT_TRUE(injector->heldKeys().empty());
    MainQueue::install(nullptr);
}

}  // namespace
