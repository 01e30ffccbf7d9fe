// The per-picture rate control against a model encoder whose pictures halve with every six quantizer
// steps: it settles on the average, follows a new average at once, keeps the data-rate window, and
// is not thrown by key frames or pauses.

#include "Platform/Media/EncoderRateControl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Bytes of a picture at `quantizer` for content that costs `bytesAt30` at quantizer 30.
size_t modelBytes(int quantizer, double bytesAt30) {
    return static_cast<size_t>(bytesAt30 * std::pow(2.0, (30.0 - quantizer) / 6.0));
}

struct Stream {
    EncoderRateControl rate;
    double pts = 0;
    std::vector<size_t> sizes;

    Stream(double average, double fps = 60) {
        rate.setPictureSize(1920, 1080);
        rate.setFrameRate(fps);
        rate.setAverage(average);
    }
    // Encodes `count` pictures 1/fps apart; returns the mean rate of the last `tail` of them in bit/s.
    double encode(int count, double bytesAt30, int tail, double fps = 60, bool keyEvery30 = false) {
        std::vector<size_t> part;
        for (int i = 0; i < count; ++i) {
            const bool key = keyEvery30 && i % 30 == 0;
            const int q = rate.quantizerFor(pts);
            const size_t bytes = modelBytes(q, bytesAt30) * (key ? 4 : 1);
            rate.didEncode(pts, bytes, key);
            part.push_back(bytes);
            sizes.push_back(bytes);
            pts += 1.0 / fps;
        }
        double total = 0;
        for (size_t i = part.size() - size_t(tail); i < part.size(); ++i) total += double(part[i]);
        return total * 8.0 / (double(tail) / fps);
    }
};

}  // namespace

TEST(EncoderRateControl, SettlesOnTheAverageAndFollowsANewOneAtOnce) {
    struct Case { double from; double to; double contentBytes; };
    const Case cases[] = {
        {20e6, 2e6, 20'000},   // busy screen, rate cut by ten (congestion)
        {2e6, 20e6, 20'000},   // and raised again
        {15e6, 15e6, 5'000},   // cheap content: the quantizer goes down instead
        {60e6, 8e6, 150'000},  // very busy 4K-like content
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        Stream run(c.from);
        const double settled = run.encode(120, c.contentBytes, 60);
        EXPECT_NEAR(settled / c.from, 1.0, 0.25);
        run.rate.setAverage(c.to);
        const double first = run.encode(20, c.contentBytes, 10);
        EXPECT_NEAR(first / c.to, 1.0, 0.35) << "the new average shows within twenty pictures";
        const double later = run.encode(120, c.contentBytes, 60);
        EXPECT_NEAR(later / c.to, 1.0, 0.2);
    }
}

TEST(EncoderRateControl, KeyFramesAndPausesDoNotUnsettleTheRate) {
    Stream run(10e6);
    const double withKeys = run.encode(600, 40'000, 300, 60, true);
    EXPECT_NEAR(withKeys / 10e6, 1.0, 0.25) << "key frames are paid back by the pictures after them";

    // A still screen sends nothing for a while; the picture that ends the pause may spend the
    // pause's budget (up to half a second), not just one picture's.
    Stream still(6e6);
    still.encode(120, 20'000, 60);
    const int before = still.rate.quantizerFor(still.pts);
    still.rate.didEncode(still.pts + 0.5, 6e6 * 0.5 / 8, false);
    EXPECT_LE(still.rate.quantizerFor(still.pts + 0.52), before + 1);
}

TEST(EncoderRateControl, StaysInsideTheDataRateLimit) {
    // An average above what the limit allows: the window, not the average, decides.
    Stream run(40e6);
    run.rate.setLimit(1'500'000, 1.0);  // 12 Mbit/s at most in any second
    run.encode(300, 100'000, 60);
    double worst = 0;
    for (size_t start = 60; start + 60 <= run.sizes.size(); ++start) {
        double window = 0;
        for (size_t i = start; i < start + 60; ++i) window += double(run.sizes[i]);
        worst = std::max(worst, window);
    }
    EXPECT_LE(worst, 1'500'000 * 1.15);
}

TEST(EncoderRateControl, IgnoresUnusableValues) {
    EncoderRateControl rate;
    rate.setAverage(8e6);
    for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) rate.setAverage(bad);
    EXPECT_EQ(rate.average(), 8e6);
    const int q = rate.quantizerFor(0);
    EXPECT_GE(q, EncoderRateControl::kMinQuantizer);
    EXPECT_LE(q, EncoderRateControl::kMaxQuantizer);
}
