#include "CorvexKit/TouchGestures.h"

#include <algorithm>
#include <cmath>

std::optional<TextInput> AppContentPinch::shortcut(double scale, double time) {
    if (!std::isfinite(scale) || scale <= 0 || !std::isfinite(time)) return std::nullopt;
    if (lastStepTime && time - *lastStepTime < 0.12) return std::nullopt;
    const double ratio = scale / lastStepScale;
    if (ratio >= 1.2) {
        lastStepScale = scale;
        lastStepTime = time;
        return TextInput{"=", KeyModifiers::command | KeyModifiers::shift};
    }
    if (ratio <= 0.8333333333333334) {  // 1 / 1.2
        lastStepScale = scale;
        lastStepTime = time;
        return TextInput{"-", KeyModifiers::command};
    }
    return std::nullopt;
}

void TwoFingerGestureArbitrator::clearGesture() {
    mode = Mode::undecided;
    cumulativeScrollDistance = 0;
    latestScale = 1.0;
    pinchActivationScale = 1.0;
}

void TwoFingerGestureArbitrator::reset() {
    clearGesture();
    scrollActive_ = false;
    pinchActive_ = false;
}

void TwoFingerGestureArbitrator::scrollBegan() {
    if (!scrollActive_ && !pinchActive_) clearGesture();
    scrollActive_ = true;
}

void TwoFingerGestureArbitrator::pinchBegan(double initialScale) {
    if (!scrollActive_ && !pinchActive_) {
        mode = Mode::undecided;
        cumulativeScrollDistance = 0;
        pinchActivationScale = 1.0;
    }
    pinchActive_ = true;
    latestScale = initialScale;
}

bool TwoFingerGestureArbitrator::shouldAllowScroll(double dx, double dy) {
    if (mode == Mode::pinchLocked) return false;
    cumulativeScrollDistance += std::sqrt(dx * dx + dy * dy);
    if (mode == Mode::scrollLocked) return true;
    const double deviation = std::fabs(latestScale - 1);
    if (deviation >= pinchLockScaleThreshold) {
        mode = Mode::pinchLocked;
        pinchActivationScale = latestScale <= 0.01 ? 0.01 : latestScale;
        return false;
    }
    if (cumulativeScrollDistance >= scrollLockTranslationThreshold && deviation < scrollLockMaxScaleDeviation)
        mode = Mode::scrollLocked;
    return true;
}

std::optional<double> TwoFingerGestureArbitrator::evaluatePinch(double rawScale) {
    latestScale = rawScale;
    switch (mode) {
    case Mode::undecided: {
        const double deviation = std::fabs(rawScale - 1);
        if (cumulativeScrollDistance >= scrollLockTranslationThreshold && deviation < scrollLockMaxScaleDeviation) {
            mode = Mode::scrollLocked;
            return std::nullopt;
        }
        if (deviation >= pinchLockScaleThreshold) {
            mode = Mode::pinchLocked;
            pinchActivationScale = std::max(rawScale, 0.01);
            return rawScale / pinchActivationScale;
        }
        return std::nullopt;
    }
    case Mode::pinchLocked:
        return rawScale / std::max(pinchActivationScale, 0.01);
    case Mode::scrollLocked:
        return std::nullopt;
    }
    return std::nullopt;
}

void TwoFingerGestureArbitrator::scrollEnded() {
    scrollActive_ = false;
    if (!pinchActive_) clearGesture();
}

void TwoFingerGestureArbitrator::pinchEnded() {
    pinchActive_ = false;
    if (!scrollActive_) clearGesture();
}

std::optional<SystemGesture> FourFingerSwipeClassifier::evaluate(double translationX, double translationY) {
    if (triggered_) return std::nullopt;
    const double ax = std::fabs(translationX), ay = std::fabs(translationY);
    const bool vertical = ax <= ay;
    const double major = std::max(ax, ay), minor = std::min(ax, ay);
    if (major < threshold) return std::nullopt;
    if (major < minor * dominanceRatio) return std::nullopt;
    triggered_ = true;
    if (vertical) return translationY < 0 ? SystemGesture::missionControl : SystemGesture::appExpose;
    return translationX < 0 ? SystemGesture::spaceRight : SystemGesture::spaceLeft;
}
