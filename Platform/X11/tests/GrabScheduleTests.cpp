#include "Platform/X11/GrabSchedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kInterval = 1.0 / 60;

// Changes at the given times; each is grabbed as soon as it happened and the schedule allows.
// Returns the grab times.
std::vector<double> grabsFor(const std::vector<double>& changes, double interval = kInterval) {
    GrabSchedule schedule;
    std::vector<double> grabs;
    double earliest = 0;
    for (double change : changes) {
        if (!grabs.empty() && change <= grabs.back()) continue;  // already in the last picture
        const double at = std::max(change, earliest);
        earliest = schedule.grabbed(at, interval);
        grabs.push_back(at);
    }
    return grabs;
}

TEST(GrabSchedule, ChangesAtTheFrameRateAreGrabbedWhenTheyHappen) {
    // A screen changing 60 times a second with a little jitter: no grab waits for the limit.
    std::vector<double> changes;
    for (int i = 0; i < 600; ++i) changes.push_back(1.0 + i * kInterval + (i % 3 == 0 ? 0.002 : 0.0));
    const std::vector<double> grabs = grabsFor(changes);
    ASSERT_EQ(grabs.size(), changes.size());
    for (size_t i = 0; i < grabs.size(); ++i) EXPECT_DOUBLE_EQ(grabs[i], changes[i]) << i;
}

TEST(GrabSchedule, ALateGrabLetsTheNextOneComeSooner) {
    GrabSchedule schedule;
    double next = schedule.grabbed(1.0, kInterval);
    next = schedule.grabbed(1.0 + kInterval, kInterval);  // on time
    // The encoder held this grab back by 10 ms; the next change, at the usual time, is not held.
    const double late = 1.0 + 2 * kInterval + 0.010;
    ASSERT_GE(late, next);
    next = schedule.grabbed(late, kInterval);
    EXPECT_LE(next, 1.0 + 3 * kInterval);
    EXPECT_GE(next, late + kInterval / 4);
}

TEST(GrabSchedule, GrabsCatchUpAfterAChangeCameInTwoParts) {
    // A screen changing at the frame rate; one change is drawn in two parts 3 ms apart, and the
    // second part takes a grab of its own. Within a few changes the grabs are at the changes again.
    std::vector<double> changes;
    for (int i = 0; i < 100; ++i) changes.push_back(1.0 + i * kInterval);
    changes.insert(changes.begin() + 11, changes[10] + 0.003);
    const std::vector<double> grabs = grabsFor(changes);
    ASSERT_EQ(grabs.size(), changes.size());
    for (size_t i = 20; i < grabs.size(); ++i) EXPECT_DOUBLE_EQ(grabs[i], changes[i]) << i;
}

TEST(GrabSchedule, FasterChangesAreLimitedNearTheFrameRateWithoutBursts) {
    struct Case {
        const char* name;
        double changeEvery;
        double interval;
    };
    for (const Case& c : {Case{"120 Hz screen, 60 fps", 1.0 / 120, kInterval}, Case{"1 kHz screen, 30 fps", 0.001, 1.0 / 30},
                          Case{"60 Hz screen, 24 fps", kInterval, 1.0 / 24}}) {
        std::vector<double> changes;
        for (double t = 5.0; t < 15.0; t += c.changeEvery) changes.push_back(t);
        const std::vector<double> grabs = grabsFor(changes, c.interval);
        const double seconds = changes.back() - changes.front();
        // The frame rate and its margin over the whole run, give or take the credit at the start.
        const double allowed = seconds / c.interval * GrabSchedule::kRateMargin + 3;
        EXPECT_LE(static_cast<double>(grabs.size()), allowed) << c.name;
        EXPECT_GE(static_cast<double>(grabs.size()), seconds / c.interval) << c.name;
        for (size_t i = 1; i < grabs.size(); ++i) {
            EXPECT_GE(grabs[i] - grabs[i - 1], c.interval / 4 - 1e-9) << c.name << " grab " << i;
        }
    }
}

TEST(GrabSchedule, AChangeAfterAStillScreenIsGrabbedAtOnce) {
    GrabSchedule schedule;
    double next = 0;
    for (int i = 0; i < 10; ++i) next = schedule.grabbed(1.0 + i * 0.01, 0.01);
    EXPECT_LE(next, 3.0);  // a grab at 3 s, after two still seconds, does not wait
    next = schedule.grabbed(3.0, 0.01);
    EXPECT_DOUBLE_EQ(next, 3.0025);
}

}  // namespace
