#include "CorvexKit/HardwareKeyMapper.h"
#include "CorvexKit/SessionWindowFit.h"
#include "CorvexKit/TouchGestures.h"
#include "CorvexKit/VirtualDisplayResizePolicy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(AppContentPinch, StepsNeedTwentyPercentAndATenthOfASecond) {
    AppContentPinch pinch;
    const TextInput zoomIn{"=", KeyModifiers(9)};
    const TextInput zoomOut{"-", KeyModifiers(1)};
    EXPECT_EQ(pinch.shortcut(1.25, 10.0), zoomIn);
    EXPECT_EQ(pinch.shortcut(1.3, 10.05), std::nullopt);   // within 0.12 s
    EXPECT_EQ(pinch.shortcut(1.55, 10.25), zoomIn);        // 1.55 / 1.25 = 1.24
    EXPECT_EQ(pinch.shortcut(1.6, 10.45), std::nullopt);   // not 20 % more
    EXPECT_EQ(pinch.shortcut(1.0, 10.65), zoomOut);
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(pinch.shortcut(bad, 20.0), std::nullopt);
    EXPECT_EQ(pinch.shortcut(2.0, std::nan("")), std::nullopt);
}

TEST(TwoFingerGestureArbitrator, LocksOnceToScrollOrPinch) {
    TwoFingerGestureArbitrator scroll(20, 0.05, 0.1);
    scroll.scrollBegan();
    scroll.pinchBegan(1.0);
    EXPECT_TRUE(scroll.shouldAllowScroll(18, 24));  // 30 points, scale still 1.0
    EXPECT_EQ(scroll.mode, TwoFingerGestureArbitrator::Mode::scrollLocked);
    EXPECT_EQ(scroll.evaluatePinch(1.5), std::nullopt);
    scroll.pinchEnded();
    scroll.scrollEnded();
    EXPECT_EQ(scroll.mode, TwoFingerGestureArbitrator::Mode::undecided);

    TwoFingerGestureArbitrator pinch(20, 0.05, 0.1);
    pinch.pinchBegan(1.0);
    pinch.scrollBegan();
    EXPECT_EQ(pinch.evaluatePinch(1.15), 1.0);  // locks pinching at 1.15
    EXPECT_NEAR(pinch.evaluatePinch(1.38).value_or(0), 1.2, 1e-12);
    EXPECT_FALSE(pinch.shouldAllowScroll(100, 0));

    // A scroll step that finds the scale already far from 1 locks pinching too.
    TwoFingerGestureArbitrator late(20, 0.05, 0.1);
    late.pinchBegan(0.005);
    EXPECT_FALSE(late.shouldAllowScroll(1, 1));
    EXPECT_EQ(late.pinchActivationScale, 0.01);
}

TEST(FourFingerSwipeClassifier, FiresOncePerSequence) {
    FourFingerSwipeClassifier swipe(50, 1.5);
    EXPECT_EQ(swipe.evaluate(-80, 10), SystemGesture::spaceRight);
    EXPECT_EQ(swipe.evaluate(-200, 0), std::nullopt);
    swipe.reset();
    EXPECT_EQ(swipe.evaluate(80, 10), SystemGesture::spaceLeft);

    struct Case { double x, y; std::optional<SystemGesture> expected; };
    const Case cases[] = {
        {30, -90, SystemGesture::missionControl}, {0, 90, SystemGesture::appExpose},
        {60, 50, std::nullopt}, {40, 10, std::nullopt},
    };
    for (const Case& c : cases) {
        FourFingerSwipeClassifier fresh(50, 1.5);
        EXPECT_EQ(fresh.evaluate(c.x, c.y), c.expected) << c.x << "," << c.y;
    }
}

TEST(HardwareKeyMapper, TableAndModifiers) {
    struct Case { uint32_t usage; std::optional<uint16_t> code; };
    const Case cases[] = {{4, 0},  {29, 6},   {39, 29},  {40, 36},  {50, std::nullopt}, {57, std::nullopt},
                          {58, 122}, {69, 111}, {73, 114}, {82, 126}, {83, std::nullopt}, {99, 65},
                          {224, std::nullopt}, {0, std::nullopt}, {100, std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(HardwareKeyMapper::macKeyCode(c.usage), c.code) << c.usage;

    EXPECT_EQ(HardwareKeyMapper::modifiers(0x120000), KeyModifiers::command | KeyModifiers::shift);
    EXPECT_EQ(HardwareKeyMapper::modifiers(0x10000 | 0x1), KeyModifiers());
    EXPECT_EQ(HardwareKeyMapper::modifiers(0x1E0000),
              KeyModifiers::command | KeyModifiers::option | KeyModifiers::control | KeyModifiers::shift);
    for (uint32_t u : {57u, 224u, 231u}) EXPECT_TRUE(HardwareKeyMapper::isModifierOnly(u));
    for (uint32_t u : {56u, 232u, 4u}) EXPECT_FALSE(HardwareKeyMapper::isModifierOnly(u));
}

TEST(SessionWindowFit, BoundsAndModes) {
    using namespace SessionWindowFitPolicy;
    const SessionWindowFitBounds phone = SessionWindowFitBounds::forScreen(1170, 2532);
    EXPECT_NEAR(phone.minAspect, 0.4621, 1e-4);
    EXPECT_NEAR(phone.maxAspect, 2.1641, 1e-4);
    for (auto b : {SessionWindowFitBounds::forScreen(1024, 768), SessionWindowFitBounds::forScreen(0, 768)}) {
        EXPECT_EQ(b.minAspect, 0.75);
        EXPECT_EQ(b.maxAspect, 1.7777777777777777);
    }

    const auto standard = SessionWindowFitBounds::standard();
    using M = SessionWindowFitMode;
    EXPECT_EQ(nextMode(M::following, 490, 490, standard), M::following);
    EXPECT_EQ(nextMode(M::following, 479, 479, standard), M::holdingLastSize);
    EXPECT_EQ(nextMode(M::holdingLastSize, 495, 495, standard), M::holdingLastSize);
    EXPECT_EQ(nextMode(M::holdingLastSize, 600, 600, standard), M::following);
    EXPECT_EQ(nextMode(M::following, 1000, 1000 / 0.73, standard), M::following);       // inside hysteresis
    EXPECT_EQ(nextMode(M::following, 1000, 1000 / 0.71, standard), M::holdingLastSize);
    EXPECT_EQ(nextMode(M::holdingLastSize, 0, 500, standard), M::holdingLastSize);
    EXPECT_EQ(initialMode(1000, 1000 / 1.78, standard), M::following);  // within 0.005
    EXPECT_EQ(initialMode(400, 400, standard), M::holdingLastSize);
    EXPECT_TRUE(applies(true, false));
    EXPECT_FALSE(applies(true, true));
}

TEST(SessionWindowFit, Sizes) {
    using namespace SessionWindowFitPolicy;
    const auto standard = SessionWindowFitBounds::standard();
    EXPECT_EQ(followSize(400, 800, standard), (FitSize{600, 800}));
    EXPECT_EQ(followSize(2000, 500, standard), (FitSize{2000, 2000 / 1.7777777777777777}));
    EXPECT_EQ(followSize(-1, 800, standard), (FitSize{-1, 800}));
    EXPECT_EQ(requestWindowSize(SessionWindowFitMode::holdingLastSize, 800, 600, standard), std::nullopt);
    EXPECT_EQ(requestWindowSize(SessionWindowFitMode::following, 800, 600, standard), (FitSize{800, 600}));
    EXPECT_EQ(rebuildSize(SessionWindowFitMode::following, 800, 600, 1.35, standard), std::nullopt);
    EXPECT_EQ(rebuildSize(SessionWindowFitMode::following, 800, 600, 1.6, standard), (FitSize{800, 600}));
    EXPECT_EQ(rebuildSize(SessionWindowFitMode::following, 800, 600, 0, standard), std::nullopt);
    EXPECT_EQ(rebuildSize(SessionWindowFitMode::holdingLastSize, 800, 600, 1.6, standard), std::nullopt);
    EXPECT_EQ(canonicalAspect(0, 5), 1.7777777777777777);
}

TEST(LetterboxGeometry, FitZoomAndNormalise) {
    using namespace LetterboxGeometry;
    const FitRect view{0, 0, 1000, 1000};
    EXPECT_EQ(aspectFitRect(2.0, view), (FitRect{0, 250, 1000, 500}));
    EXPECT_EQ(aspectFitRect(0.5, view), (FitRect{250, 0, 500, 1000}));
    EXPECT_EQ(aspectFitRect(0, view), view);
    EXPECT_EQ(zoomed(FitRect{0, 250, 1000, 500}, view, 2, 10, -10), (FitRect{-490, -10, 2000, 1000}));
    EXPECT_EQ(zoomed(view, view, 0.5, 10, 10), view);

    const FitRect video{100, 200, 400, 200};
    EXPECT_EQ(normalizedClamped(300, 300, video), (FitPoint{0.5, 0.5}));
    EXPECT_EQ(normalizedClamped(0, 1000, video), (FitPoint{0, 1}));
    EXPECT_EQ(normalizedClamped(std::nan(""), 300, video), (FitPoint{0, 0.5}));
    EXPECT_EQ(normalizedClamped(300, 300, FitRect{0, 0, 0, 10}), (FitPoint{0, 0}));
    EXPECT_EQ(normalizedInside(500, 400, video), (FitPoint{1, 1}));  // edges included
    EXPECT_EQ(normalizedInside(501, 400, video), std::nullopt);
    EXPECT_EQ(viewPoint(0.5, 0.25, video), (FitPoint{300, 250}));
}

TEST(VirtualDisplayResize, DebouncerFiresOnlyForTheSettledLatestSize) {
    VirtualDisplayResizeDebouncer d;
    const uint64_t first = d.schedule(800, 600);
    const uint64_t second = d.schedule(1000, 600);
    EXPECT_FALSE(d.shouldFire(first, 1000, 600, 1.78, 1.67, 1));        // stale
    EXPECT_TRUE(d.shouldFire(second, 1000.5, 600, 1.78, 1.67, 1));
    EXPECT_FALSE(d.shouldFire(second, 1002, 600, 1.78, 1.67, 1));       // still moving
    EXPECT_FALSE(d.shouldFire(second, 1000, 600, 1.68, 1.67, 1));       // same shape
    d.acknowledgeFired(first);
    EXPECT_TRUE(d.pendingWidth);
    d.acknowledgeFired(second);
    EXPECT_FALSE(d.shouldFire(second, 1000, 600, 1.78, 1.67, 1));
    const uint64_t third = d.schedule(1000, 600);
    d.cancel();
    EXPECT_FALSE(d.shouldFire(third, 1000, 600, 1.78, 1.67, 1));
    EXPECT_FALSE(VirtualDisplayResizePolicy::aspectNeedsRebuild(-1, 1.5));
}

TEST(VirtualDisplaySessionPolicy, AutoCreateOnlyOnLargeScreens) {
    using namespace VirtualDisplaySessionPolicy;
    EXPECT_EQ(clientScreen(true, true, false), ClientScreen::iPhoneDuoInner);
    EXPECT_EQ(clientScreen(true, false, true), ClientScreen::iPhoneDuoOuter);
    EXPECT_EQ(clientScreen(true, false, false), ClientScreen::iPad);
    EXPECT_EQ(clientScreen(false, false, false), ClientScreen::iPhone);
    EXPECT_TRUE(shouldAutoCreateVirtualDisplay(ClientScreen::iPad, true, false, false));
    EXPECT_FALSE(shouldAutoCreateVirtualDisplay(ClientScreen::iPhone, true, false, false));
    EXPECT_FALSE(shouldAutoCreateVirtualDisplay(ClientScreen::other, true, false, false));
    EXPECT_FALSE(shouldAutoCreateVirtualDisplay(ClientScreen::iPad, false, false, false));
    EXPECT_FALSE(shouldAutoCreateVirtualDisplay(ClientScreen::iPad, true, true, false));
    EXPECT_FALSE(shouldAutoCreateVirtualDisplay(ClientScreen::iPhoneDuoInner, true, false, true));
}

}  // namespace
