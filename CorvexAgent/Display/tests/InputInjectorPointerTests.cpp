#include "CorvexAgent/Display/tests/InjectorFixture.h"

#include "CorvexAgent/Display/DisplayTarget.h"
#include "Platform/Fake/FakeDisplaySystem.h"

#include <cmath>

namespace {

using Kind = PointerEvent::Kind;
using Type = InjectedEvent::Type;

PointerEvent absolute(Kind kind, double absX, double absY, std::optional<KeyModifiers> modifiers = {}) {
    PointerEvent p;
    p.kind = kind;
    p.absX = absX;
    p.absY = absY;
    p.modifiers = modifiers;
    return p;
}

PointerEvent relative(Kind kind, double dx, double dy) {
    PointerEvent p;
    p.kind = kind;
    p.dx = dx;
    p.dy = dy;
    return p;
}

using PointerTests = InjectorFixture;

TEST_F(PointerTests, TargetIsClampedToTheCapturedDisplay) {
    struct Case {
        const char* name;
        ScreenRect bounds;
        std::optional<EventPoster::Point> cursor;
        std::optional<ScreenPoint> last;
        PointerEvent pointer;
        ScreenPoint expected;
    };
    const ScreenRect second{1920, 0, 1280, 800};
    const Case cases[] = {
        {"abs 1,1 lands one short of the far edges", display, {}, {}, absolute(Kind::move, 1, 1), {1919, 1079}},
        {"abs -0.2 lands on the near edge", display, {}, {}, absolute(Kind::move, -0.2, 0.5), {0, 540}},
        {"abs on a display off the origin", second, {}, {}, absolute(Kind::move, 1, 0), {3199, 0}},
        {"relative stops at the right edge", display, EventPoster::Point{1910, 500}, {}, relative(Kind::move, 500, 0),
         {1919, 500}},
        {"relative from the centre when the cursor is elsewhere", display, EventPoster::Point{2500, 10}, {},
         relative(Kind::move, 10, -20), {970, 520}},
        {"relative from the last position when the cursor is elsewhere", display, EventPoster::Point{-5, 10},
         ScreenPoint{480, 270}, relative(Kind::move, 10, 5), {490, 275}},
        {"abs x without abs y is relative", display, EventPoster::Point{300, 300}, {},
         [] { auto p = relative(Kind::move, 5, 5); p.absX = 0.9; return p; }(), {305, 305}},
        {"relative does not cross onto another display", second, EventPoster::Point{1925, 400}, {},
         relative(Kind::move, -50, 0), {1920, 400}},
        {"non-finite numbers are no movement", display, EventPoster::Point{300, 300}, {},
         [] { auto p = relative(Kind::move, std::nan(""), 5); p.absY = std::nan(""); p.absX = 0.5; return p; }(),
         {300, 305}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = makeInjector();
        if (c.last) {
            // Reach the last position through an absolute move while the cursor reads elsewhere.
            poster->pointer = EventPoster::Point{-100000, -100000};
            fresh->handle(absolute(Kind::move, (c.last->x - c.bounds.x) / c.bounds.width,
                                   (c.last->y - c.bounds.y) / c.bounds.height),
                          c.bounds);
        }
        poster->pointer = c.cursor;
        events.clear();
        fresh->handle(c.pointer, c.bounds);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, Type::mouseMoved);
        EXPECT_DOUBLE_EQ(events[0].x, c.expected.x);
        EXPECT_DOUBLE_EQ(events[0].y, c.expected.y);
        EXPECT_EQ(fresh->lastInjected(), c.expected);
    }
}

TEST_F(PointerTests, LeftUpWithoutLeftDownPostsNothing) {
    injector->handle(absolute(Kind::move, 0.5, 0.5), display);
    events.clear();
    injector->handle(absolute(Kind::leftUp, 0.1, 0.1), display);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(injector->lastInjected(), (ScreenPoint{960, 540}));
}

TEST_F(PointerTests, LeftClicksCountWithinFourTenthsOfASecond) {
    auto click = [&] {
        events.clear();
        injector->handle(absolute(Kind::leftClick, 0.5, 0.5), display);
        EXPECT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0].type, Type::mouseMoved);
        EXPECT_EQ(events[0].clickState, 1);
        EXPECT_EQ(events[1].type, Type::leftMouseDown);
        EXPECT_EQ(events[2].type, Type::leftMouseUp);
        EXPECT_EQ(events[1].clickState, events[2].clickState);
        return events[1].clickState;
    };
    EXPECT_EQ(click(), 1);
    loop.advance(0.3);
    EXPECT_EQ(click(), 2);
    loop.advance(0.3);
    EXPECT_EQ(click(), 3);
    loop.advance(0.5);
    EXPECT_EQ(click(), 1);
    EXPECT_FALSE(injector->leftButtonDown());
}

TEST_F(PointerTests, PressClickStateComesFromTheMessage) {
    const std::pair<std::optional<int64_t>, int64_t> cases[] = {{3, 3}, {2, 2}, {1, 1}, {0, 1}, {-4, 1}, {{}, 1}};
    for (const auto& [count, expected] : cases) {
        SCOPED_TRACE(count ? std::to_string(*count) : "none");
        events.clear();
        auto down = absolute(Kind::leftDown, 0.5, 0.5);
        down.clickCount = count;
        injector->handle(down, display);
        auto up = absolute(Kind::leftUp, 0.5, 0.5);
        up.clickCount = count;
        injector->handle(up, display);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].clickState, expected);
        EXPECT_EQ(events[1].clickState, expected);
    }
}

TEST_F(PointerTests, DragCarriesRoundedDeltasAndPlainMovesDoNot) {
    injector->handle(absolute(Kind::leftDown, 100.0 / 1920, 100.0 / 1080), display);
    injector->handle(absolute(Kind::move, 103.5 / 1920, 99.4 / 1080), display);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, Type::leftMouseDragged);
    EXPECT_EQ(events[1].deltaX, 4);
    EXPECT_EQ(events[1].deltaY, -1);
    injector->handle(absolute(Kind::leftUp, 103.5 / 1920, 99.4 / 1080), display);
    injector->handle(absolute(Kind::move, 0.5, 0.5), display);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].type, Type::mouseMoved);
    EXPECT_FALSE(events[3].deltaX);
    EXPECT_FALSE(events[3].deltaY);
}

TEST_F(PointerTests, PointerWithoutBoundsReleasesAHeldButtonOnce) {
    injector->handle(absolute(Kind::leftDown, 0.25, 0.5, KeyModifiers::shift), display);
    events.clear();
    injector->handle(absolute(Kind::move, 0.9, 0.9, KeyModifiers::shift), std::nullopt);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, Type::leftMouseUp);
    EXPECT_EQ(events[0].x, 480);
    EXPECT_EQ(events[0].y, 540);
    EXPECT_EQ(events[0].clickState, 1);
    EXPECT_EQ(events[0].flags, 0u);
    EXPECT_FALSE(events[0].setsModifiers);
    EXPECT_FALSE(injector->leftButtonDown());
    injector->handle(absolute(Kind::move, 0.9, 0.9), std::nullopt);
    injector->releasePointerIfHeld();
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(PointerTests, DoubleAndRightClicksPostTheirSequencesWithTheMessageFlags) {
    const auto modifiers = KeyModifiers::command | KeyModifiers::shift;
    injector->handle(absolute(Kind::doubleClick, 0.5, 0.5, modifiers), display);
    injector->handle(absolute(Kind::rightClick, 0.5, 0.5, modifiers), display);
    const std::pair<Type, int64_t> expected[] = {
        {Type::mouseMoved, 1},    {Type::leftMouseDown, 1},  {Type::leftMouseUp, 1},  {Type::leftMouseDown, 2},
        {Type::leftMouseUp, 2},   {Type::mouseMoved, 1},     {Type::rightMouseDown, 1}, {Type::rightMouseUp, 1},
    };
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].type, expected[i].first);
        EXPECT_EQ(events[i].clickState, expected[i].second);
        EXPECT_EQ(events[i].flags, 0x120000u);
        EXPECT_TRUE(events[i].setsModifiers);
    }
    EXPECT_FALSE(injector->leftButtonDown());
}

TEST(EventFlagsTests, MapsEachModifierAndIgnoresMeaninglessBits) {
    EXPECT_EQ(EventFlags::from(std::nullopt), 0u);
    EXPECT_EQ(EventFlags::from(KeyModifiers{0}), 0u);
    EXPECT_EQ(EventFlags::from(KeyModifiers::command), 0x100000u);
    EXPECT_EQ(EventFlags::from(KeyModifiers::option), 0x80000u);
    EXPECT_EQ(EventFlags::from(KeyModifiers::control), 0x40000u);
    EXPECT_EQ(EventFlags::from(KeyModifiers::shift), 0x20000u);
    EXPECT_EQ(EventFlags::from(KeyModifiers{255}), 0x1E0000u);
}

TEST_F(PointerTests, LeftClickRaisesTheWindowUnderItUnlessAGuardApplies) {
    using WindowType = WindowList::WindowType;
    auto window = [](unsigned long id, std::optional<int32_t> pid, WindowType type) {
        WindowList::Window w;
        w.id = id;
        w.pid = pid;
        w.type = type;
        w.x = 0;
        w.y = 0;
        w.width = 1920;
        w.height = 1080;
        return w;
    };
    struct Case {
        const char* name;
        double y;
        WindowList::Window hit;
        bool raised;
    };
    const Case cases[] = {
        {"29 points below the top edge", 29, window(7, 11, WindowType::normal), false},
        {"30 points below the top edge", 30, window(7, 11, WindowType::normal), true},
        {"our own window", 500, window(7, kOwnPID, WindowType::normal), false},
        {"a window of the frontmost process", 500, window(7, 99, WindowType::normal), false},
        {"a panel", 500, window(7, 11, WindowType::dock), false},
        {"the desktop", 500, window(7, 11, WindowType::desktop), false},
        {"a utility window", 500, window(7, 11, WindowType::other), false},
        {"a dialog", 500, window(7, 11, WindowType::dialog), true},
        {"a window without a type", 500, window(7, std::nullopt, WindowType::unknown), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto front = window(1, 99, WindowType::normal);
        front.x = 1500;  // the active window, but not under the click
        windows->windows = {front, c.hit};
        windows->activeID = 1;
        windows->requests.clear();
        loop.advance(1);  // separate clicks
        injector->handle(absolute(Kind::leftClick, 0.25, c.y / 1080), display);
        loop.runReady();
        if (c.raised) {
            EXPECT_EQ(windows->requests, std::vector<std::string>{"activate 7"});
        } else {
            EXPECT_TRUE(windows->requests.empty());
        }
    }
}

TEST_F(PointerTests, RaiseDoesNothingOnceTheInjectorIsGone) {
    WindowList::Window w;
    w.id = 7;
    w.pid = 11;
    w.type = WindowList::WindowType::normal;
    w.width = 1920;
    w.height = 1080;
    windows->windows = {w};
    injector->handle(absolute(Kind::leftClick, 0.5, 0.5), display);
    injector.reset();
    loop.runReady();
    EXPECT_TRUE(windows->requests.empty());
}

TEST_F(PointerTests, NormalisedPositionIsRelativeToTheCapturedDisplay) {
    poster->pointer = EventPoster::Point{960, 540};
    EXPECT_EQ(injector->currentNormalizedPosition(), (ScreenPoint{0.5, 0.5}));
    poster->pointer = EventPoster::Point{2000, 540};
    EXPECT_EQ(injector->currentNormalizedPosition(), std::nullopt);
    captured = ScreenRect{1920, 0, 1280, 800};
    poster->pointer = EventPoster::Point{1920 + 320, 600};
    EXPECT_EQ(injector->currentNormalizedPosition(), (ScreenPoint{0.25, 0.75}));
    // No captured display: the 1920 x 1080 stand-in; an unreadable cursor counts as the origin.
    captured.reset();
    poster->pointer.reset();
    EXPECT_EQ(injector->currentNormalizedPosition(), (ScreenPoint{0, 0}));
}

TEST(CaptureTargetBoundsTests, FollowTheCurrentDisplayWhileItIsActive) {
    auto reset = [] {
        std::lock_guard guard(DisplayTarget::lock());
        DisplayTarget::values() = DisplayTarget::Values{};
    };
    reset();
    auto system = std::make_shared<FakeDisplaySystem>();
    const DisplayID main = system->addOutput("DP-1", 0, 0, 1920, 1080);
    const DisplayID side = system->addOutput("DP-2", 1920, 0, 1280, 800);
    DisplayTarget::setDisplaySystem(system);
    auto bounds = InputInjector::boundsOfCaptureTarget(system);
    EXPECT_EQ(bounds(), (ScreenRect{0, 0, 1920, 1080}));
    DisplayTarget::setSelectedID(side);
    EXPECT_EQ(bounds(), (ScreenRect{1920, 0, 1280, 800}));
    // The right-hand display made main sits at the global origin, but the pointer is placed in root
    // pixels: its bounds stay where the root window has it.
    system->setPrimary(side);
    EXPECT_EQ(bounds(), (ScreenRect{1920, 0, 1280, 800}));
    system->setPrimary(0);
    system->setConnected(side, false);
    EXPECT_EQ(bounds(), (ScreenRect{0, 0, 1920, 1080}));  // the selection is gone: the main display
    system->setConnected(main, false);
    EXPECT_EQ(bounds(), std::nullopt);
    reset();
    DisplayTarget::setDisplaySystem(nullptr);
}

}  // namespace
