#include "CorvexAgent/Display/tests/InjectorFixture.h"

#include <cmath>

namespace {

using Phase = ScrollEvent::Phase;
using Type = InjectedEvent::Type;

ScrollEvent scroll(double dx, double dy, std::optional<Phase> phase = {}, std::optional<double> vx = {},
                   std::optional<double> vy = {}) {
    ScrollEvent s;
    s.dx = dx;
    s.dy = dy;
    s.phase = phase;
    s.vx = vx;
    s.vy = vy;
    return s;
}

// With one pixel per click the injector's wheel amounts are the pixel amounts themselves.
using ScrollTests = InjectorFixture;

TEST_F(ScrollTests, UnphasedStepsCarryTheirRemainder) {
    injector->handle(scroll(0, 0.3));
    EXPECT_TRUE(events.empty());
    injector->handle(scroll(0, 0.3));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].wheel1, 1);
    EXPECT_EQ(events[0].scrollPhase, 0);
    // The remainder is now -0.4: another -0.2 reaches -0.6 and scrolls one back.
    injector->handle(scroll(0, -0.2));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].wheel1, -1);
}

TEST_F(ScrollTests, HalvesRoundAwayFromZeroOnEachAxis) {
    injector->handle(scroll(-0.5, 0.5, {}, {}, {}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].wheel1, 1);
    EXPECT_EQ(events[0].wheel2, -1);
    injector->handle(scroll(0.5, -0.5));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].wheel1, -1);
    EXPECT_EQ(events[1].wheel2, 1);
}

TEST_F(ScrollTests, PhasesArePostedEvenWithoutDistance) {
    auto modifiers = KeyModifiers::control;
    auto began = scroll(0, 0, Phase::began);
    began.modifiers = modifiers;
    injector->handle(began);
    injector->handle(scroll(0, 2, Phase::changed));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].scrollPhase, 1);
    EXPECT_EQ(events[0].wheel1, 0);
    EXPECT_EQ(events[0].flags, 0x40000u);
    EXPECT_EQ(events[1].scrollPhase, 2);
    EXPECT_EQ(events[1].wheel1, 2);

    // ended does not inject its own distance: only the residual, here none.
    injector->handle(scroll(40, 0, Phase::ended));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].scrollPhase, 4);
    EXPECT_EQ(events[2].wheel2, 0);

    // A changed without an open gesture starts one.
    injector->handle(scroll(0, 1, Phase::changed));
    injector->handle(scroll(0, 1, Phase::changed));
    EXPECT_EQ(events[3].scrollPhase, 1);
    EXPECT_EQ(events[4].scrollPhase, 2);
}

TEST_F(ScrollTests, EndedFlushesOnlyTheResidual) {
    injector->handle(scroll(0, 0.5, Phase::began));  // posts 1, keeps -0.5
    events.clear();
    injector->handle(scroll(0, 30, Phase::ended));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].wheel1, -1);  // the residual alone; the 30 of the message are not used
}

TEST_F(ScrollTests, WatchdogEndsASilentGestureOnce) {
    injector->handle(scroll(0, 1, Phase::began));
    loop.advance(0.5);
    injector->handle(scroll(0, 0.4, Phase::changed));
    events.clear();
    loop.advance(0.69);
    EXPECT_TRUE(events.empty());
    loop.advance(0.02);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].scrollPhase, 4);
    EXPECT_EQ(events[0].wheel1, 0);
    EXPECT_EQ(events[0].flags, 0u);
    EXPECT_FALSE(events[0].setsModifiers);
    loop.advance(5);
    EXPECT_EQ(events.size(), 1u);  // and it starts no momentum

    // An unphased step disarms it.
    injector->handle(scroll(0, 0, Phase::began));
    injector->handle(scroll(0, 5));
    events.clear();
    loop.advance(2);
    EXPECT_TRUE(events.empty());
}

TEST_F(ScrollTests, MomentumStartsAboveEightyPixelsPerSecond) {
    injector->handle(scroll(0, 0, Phase::ended, 60, 50));  // 78.1
    events.clear();
    loop.advance(1);
    EXPECT_TRUE(events.empty());
    injector->handle(scroll(0, 0, Phase::ended, 60, 60));  // 84.9
    events.clear();
    loop.advance(0.016);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].momentumPhase, 1);
}

TEST_F(ScrollTests, MomentumDecaysAndEndsOnTheFirstSlowTick) {
    injector->handle(scroll(0, 0, Phase::ended, std::nullopt, 1000));
    events.clear();
    loop.advance(2);
    ASSERT_EQ(events.size(), 77u);
    EXPECT_EQ(events[0].wheel1, 16);  // round(950 / 60)
    EXPECT_EQ(events[0].momentumPhase, 1);
    for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].momentumPhase, 2) << i;
    EXPECT_EQ(events.back().momentumPhase, 3);
    double total = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.flags, 0u);
        EXPECT_FALSE(e.setsModifiers);
        total += e.wheel1;
    }
    // Every pixel of the decaying run is posted once, the remainder carried from tick to tick.
    double expected = 0;
    for (double v = 1000 * 0.95;; v *= 0.95) {
        expected += v / 60;
        if (v < 20) break;
    }
    EXPECT_NEAR(total, expected, 0.5);
}

TEST_F(ScrollTests, ClicksAndNewScrollsCancelMomentumButMovesDoNot) {
    PointerEvent move;
    move.kind = PointerEvent::Kind::move;
    move.absX = 0.5;
    move.absY = 0.5;
    PointerEvent click = move;
    click.kind = PointerEvent::Kind::leftClick;

    injector->handle(scroll(0, 0, Phase::ended, 0, 3000));
    loop.advance(0.05);
    events.clear();
    injector->handle(move, display);
    loop.advance(0.016);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].momentumPhase, 2);

    events.clear();
    injector->handle(click, display);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, Type::scrollWheel);
    EXPECT_EQ(events[0].momentumPhase, 3);
    EXPECT_EQ(events[0].wheel1, 0);
    events.clear();
    loop.advance(1);
    EXPECT_TRUE(events.empty());

    injector->handle(scroll(0, 0, Phase::ended, 0, 3000));
    loop.advance(0.05);
    events.clear();
    injector->handle(scroll(0, 3));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].momentumPhase, 3);
    EXPECT_EQ(events[1].wheel1, 3);
    events.clear();
    loop.advance(1);
    EXPECT_TRUE(events.empty());
}

TEST_F(ScrollTests, MomentumStopsWhenTheInjectorGoes) {
    injector->handle(scroll(0, 0, Phase::ended, 0, 3000));
    loop.advance(0.05);
    events.clear();
    injector.reset();
    loop.advance(1);
    EXPECT_TRUE(events.empty());
}

TEST_F(ScrollTests, NonFiniteStepsAreDroppedAndHugeOnesClamped) {
    injector->handle(scroll(0, 0.4));
    injector->handle(scroll(0, std::nan("")));
    injector->handle(scroll(INFINITY, 0));
    EXPECT_TRUE(events.empty());
    injector->handle(scroll(-1e300, 1e300));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].wheel1, 100);
    EXPECT_EQ(events[0].wheel2, -100);
    // A non-finite release velocity starts no momentum.
    injector->handle(scroll(0, 0, Phase::ended, NAN, INFINITY));
    events.clear();
    loop.advance(1);
    EXPECT_TRUE(events.empty());
}

// The product's rates: a wheel step of 10 points (one notch) is one click, trackpad pixels are 30
// to a click.
class ScrollRateTests : public InjectorFixture {
protected:
    ScrollRateTests() : InjectorFixture(0, 0) {}

    int32_t totalVertical() const {
        int32_t total = 0;
        for (const auto& e : events) total += e.wheel1;
        return total;
    }
};

TEST_F(ScrollRateTests, WheelStepsAreClicksAndTrackpadPixelsThirtyToAClick) {
    injector->handle(scroll(0, 10));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].wheel1, 1);  // one notch, one click
    injector->handle(scroll(-20, 0));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].wheel2, -2);

    // A trackpad gesture: 20 px is two thirds of a click, rounded to one; the rest carries on.
    events.clear();
    injector->handle(scroll(0, 20, Phase::began));
    injector->handle(scroll(0, 20, Phase::changed));
    injector->handle(scroll(0, 20, Phase::changed));
    injector->handle(scroll(0, 0, Phase::ended));
    EXPECT_EQ(totalVertical(), 2);  // 60 px
}

TEST_F(ScrollRateTests, StepsRightAfterAGestureAreItsMomentumInPixels) {
    injector->handle(scroll(0, 0, Phase::began));
    injector->handle(scroll(0, 0, Phase::ended));
    events.clear();
    // The viewer's own momentum: 30 px in steps 0.1 s apart.
    for (int i = 0; i < 3; ++i) {
        loop.advance(0.1);
        injector->handle(scroll(0, 10));
    }
    EXPECT_EQ(totalVertical(), 1);
    // After a pause the wheel is back: one notch, one click.
    loop.advance(1);
    events.clear();
    injector->handle(scroll(0, 10));
    EXPECT_EQ(totalVertical(), 1);
    loop.advance(0.1);
    injector->handle(scroll(0, 10));
    EXPECT_EQ(totalVertical(), 2);
}

}  // namespace
