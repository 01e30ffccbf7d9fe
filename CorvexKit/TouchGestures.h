#pragma once
// Gesture helpers for a touch-screen viewer: a continuing pinch becomes text-size shortcuts for the
// remote application, a two-finger gesture is locked to either scrolling or pinching, and a
// four-finger swipe becomes one system gesture. Nothing in this program calls them yet; a touch
// client owns one value of each per view and feeds it from its gesture callbacks. Pure values.

#include "CorvexKit/InputMessages.h"

#include <optional>

// Turns a pinch's cumulative scale into "=" (command+shift) and "-" (command) key steps, at most
// one per 0.12 s and each needing 20 % more zoom in or out than the last step.
struct AppContentPinch {
    double lastStepScale = 1.0;
    std::optional<double> lastStepTime;

    std::optional<TextInput> shortcut(double scale, double time);
};

// Decides once per two-finger gesture whether it scrolls or pinches.
struct TwoFingerGestureArbitrator {
    enum class Mode { undecided, scrollLocked, pinchLocked };

    TwoFingerGestureArbitrator(double scrollLockTranslationThreshold, double scrollLockMaxScaleDeviation,
                               double pinchLockScaleThreshold)
        : scrollLockTranslationThreshold(scrollLockTranslationThreshold),
          scrollLockMaxScaleDeviation(scrollLockMaxScaleDeviation),
          pinchLockScaleThreshold(pinchLockScaleThreshold) {}

    double scrollLockTranslationThreshold;
    double scrollLockMaxScaleDeviation;
    double pinchLockScaleThreshold;
    Mode mode = Mode::undecided;
    double cumulativeScrollDistance = 0;
    double latestScale = 1.0;
    double pinchActivationScale = 1.0;

    void reset();
    void scrollBegan();
    void pinchBegan(double initialScale);
    // Whether this scroll step may go to the host.
    bool shouldAllowScroll(double dx, double dy);
    // The zoom relative to where pinching locked in, or nothing while the pinch may not zoom.
    std::optional<double> evaluatePinch(double rawScale);
    void scrollEnded();
    void pinchEnded();

private:
    void clearGesture();
    bool scrollActive_ = false;
    bool pinchActive_ = false;
};

// A four-finger swipe fires one system gesture per touch sequence once it is long and straight enough.
struct FourFingerSwipeClassifier {
    FourFingerSwipeClassifier(double threshold, double dominanceRatio)
        : threshold(threshold), dominanceRatio(dominanceRatio) {}

    double threshold;
    double dominanceRatio;

    bool triggeredInCurrentSequence() const { return triggered_; }
    void reset() { triggered_ = false; }
    std::optional<SystemGesture> evaluate(double translationX, double translationY);

private:
    bool triggered_ = false;
};
