#include "Platform/Media/EncoderRateControl.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kQuantizerPerDoubling = 6.0;  // six quantizer steps halve or double a picture
constexpr double kGain = 0.5;                  // share of the measured error corrected per picture
constexpr double kDrainShare = 0.25;           // share of the excess paid back by the next picture
constexpr double kMaxSavedSeconds = 0.1;       // unused budget carried forward, at most
constexpr double kMaxDebtSeconds = 0.5;        // excess still to pay back, at most: older excess has left
constexpr double kMaxStepUp = 6;
constexpr double kMaxStepDown = 2;

}  // namespace

void EncoderRateControl::setPictureSize(int width, int height) {
    if (width > 0 && height > 0) {
        width_ = width;
        height_ = height;
    }
}

double EncoderRateControl::target() const {
    if (limitBytes_ > 0) return std::min(average_, limitBytes_ * 8.0 / limitSeconds_);
    return average_;
}

void EncoderRateControl::retarget(double before) {
    const double after = target();
    if (quantizer_ < 0 || !(after > 0) || !(before > 0)) return;
    quantizer_ -= kQuantizerPerDoubling * kGain * std::log2(after / before);
    quantizer_ = std::clamp(quantizer_, double(kMinQuantizer), double(kMaxQuantizer));
    fullness_ *= std::min(1.0, after / before);  // a debt in old bits is smaller in new ones
}

void EncoderRateControl::setAverage(double bitsPerSecond) {
    if (!(bitsPerSecond > 0) || !std::isfinite(bitsPerSecond)) return;
    const double before = target();
    average_ = bitsPerSecond;
    retarget(before);
}

void EncoderRateControl::setLimit(double bytes, double perSeconds) {
    if (!(bytes >= 0) || !(perSeconds > 0) || !std::isfinite(bytes) || !std::isfinite(perSeconds)) return;
    const double before = target();
    limitBytes_ = bytes;
    limitSeconds_ = perSeconds;
    retarget(before);
}

void EncoderRateControl::setFrameRate(double fps) {
    if (fps >= 1 && std::isfinite(fps)) fps_ = fps;
}

double EncoderRateControl::budgetFor(double pts) const {
    // A picture pays for the time since the one before it: pictures of a screen come only when it
    // changes, so a quiet second's budget goes to the picture that ends it (within bounds).
    double seconds = 1.0 / fps_;
    if (lastPts_ >= 0 && pts > lastPts_) seconds = std::clamp(pts - lastPts_, 1.0 / fps_, 0.5);
    return target() * seconds;
}

double EncoderRateControl::windowBytes(double pts) const {
    double total = 0;
    for (const auto& [when, bytes] : window_) {
        if (pts - when < limitSeconds_) total += double(bytes);
    }
    return total;
}

int EncoderRateControl::quantizerFor(double pts) {
    if (quantizer_ < 0) {
        // First picture: from the bits each pixel may have; 0.1 bit per pixel is about quantizer 30
        // for busy desktop content. The first pictures correct the guess.
        const double bitsPerPixel = target() / (fps_ * double(width_) * double(height_));
        quantizer_ = 30.0 - kQuantizerPerDoubling * std::log2(std::max(bitsPerPixel, 1e-6) / 0.1);
        quantizer_ = std::clamp(quantizer_, 22.0, 44.0);
    }
    double chosen = quantizer_;
    if (limitBytes_ > 0) {
        // Near the data-rate limit every picture gets coarser until the window has room again.
        const double used = windowBytes(pts) / limitBytes_;
        if (used > 0.8) chosen += 4;
        if (used > 1.0) chosen += 6;
    }
    return static_cast<int>(std::lround(std::clamp(chosen, double(kMinQuantizer), double(kMaxQuantizer))));
}

void EncoderRateControl::didEncode(double pts, size_t bytes, bool keyFrame) {
    const double budget = budgetFor(pts);
    const double bits = double(bytes) * 8.0;
    fullness_ = std::clamp(fullness_ + bits - budget, -target() * kMaxSavedSeconds, target() * kMaxDebtSeconds);
    if (!keyFrame && quantizer_ >= 0 && budget > 0) {
        // Key frames are large by nature; they only add to the debt the next pictures pay back.
        const double wanted = std::max(budget - kDrainShare * std::max(fullness_, 0.0), budget * 0.1);
        const double error = std::log2(std::max(bits, 1.0) / wanted);
        const double step = std::clamp(kQuantizerPerDoubling * kGain * error, -kMaxStepDown, kMaxStepUp);
        quantizer_ = std::clamp(quantizer_ + step, double(kMinQuantizer), double(kMaxQuantizer));
    }
    lastPts_ = pts;
    if (limitBytes_ > 0) {
        window_.emplace_back(pts, bytes);
        while (!window_.empty() && pts - window_.front().first >= limitSeconds_) window_.pop_front();
    }
}
