#include "CorvexAgent/Diagnostics/ConnectionPerformanceMonitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Tick {
    double at;
    std::optional<int64_t> rtt;
    std::optional<int64_t> decode = std::nullopt;
    std::optional<int64_t> flushes = std::nullopt;
    std::optional<double> encode = std::nullopt;
    std::optional<double> source = std::nullopt;
    int target = 60;
};

std::vector<std::optional<int>> run(ConnectionPerformanceMonitor& m, const std::vector<Tick>& ticks) {
    std::vector<std::optional<int>> out;
    for (const auto& t : ticks) out.push_back(m.observe(t.at, t.rtt, t.decode, t.flushes, t.encode, t.source, t.target));
    return out;
}

// Reports from a run of identical observations one second apart from t = 0: the tick at which the
// first report comes, and its bits.
std::pair<int, int> firstReport(Tick shape, int ticks = 8) {
    ConnectionPerformanceMonitor m;
    for (int i = 0; i < ticks; ++i) {
        shape.at = i;
        if (auto r = m.observe(shape.at, shape.rtt, shape.decode, shape.flushes, shape.encode, shape.source, shape.target)) {
            return {i, *r};
        }
    }
    return {-1, 0};
}

}  // namespace

TEST(ConnectionPerformanceMonitor, ThresholdsOfEachSignal) {
    struct Case {
        const char* name;
        Tick shape;
        std::pair<int, int> expected;  // (tick, bits), (-1, 0) = never
    };
    const Case cases[] = {
        // Warm-up (t = 0, 1) is not judged; t = 2, 3, 4 are three problems over 2 s.
        {"rtt 200", {0, 200}, {4, 1}},
        {"rtt 180 is a problem", {0, 180}, {4, 1}},
        {"rtt 179 is healthy", {0, 179}, {-1, 0}},
        {"rtt 0 is not measurable", {0, 0}, {-1, 0}},
        {"a flush is a backlog", {0, std::nullopt, std::nullopt, 1}, {4, 2}},
        {"no flushes", {0, std::nullopt, std::nullopt, 0}, {-1, 0}},
        {"60 fps: 35 ms is slow", {0, std::nullopt, std::nullopt, std::nullopt, 35.0}, {4, 4}},
        {"60 fps: 34.9 ms is fine", {0, std::nullopt, std::nullopt, std::nullopt, 34.9}, {-1, 0}},
        {"30 fps: 66 ms is fine", {0, std::nullopt, std::nullopt, std::nullopt, 66.0, std::nullopt, 30}, {-1, 0}},
        {"30 fps: 66.7 ms is slow", {0, std::nullopt, std::nullopt, std::nullopt, 66.7, std::nullopt, 30}, {4, 4}},
        {"decoding half of 20", {0, std::nullopt, 10, std::nullopt, std::nullopt, 20.0}, {4, 8}},
        {"decoding 11 of 20", {0, std::nullopt, 11, std::nullopt, std::nullopt, 20.0}, {-1, 0}},
        {"source below 12 never counts", {0, std::nullopt, 0, std::nullopt, std::nullopt, 10.0}, {-1, 0}},
        {"latency and backlog together", {0, 250, std::nullopt, 3}, {4, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firstReport(c.shape), c.expected);
    }
}

TEST(ConnectionPerformanceMonitor, IgnoresEarlyAndNonFiniteObservationsAndRestartsAfterAGap) {
    ConnectionPerformanceMonitor m;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(m.observe(nan, 200, {}, {}, {}, {}, 60));
    EXPECT_FALSE(m.lastObservation);
    // 0, 0.5 (ignored entirely), 1, 2, 3: the ignored one neither counts nor moves the clock.
    auto results = run(m, {{0, 200}, {0.5, 200}, {1, 200}, {2, 200}, {3, 200}});
    EXPECT_EQ(results.back(), std::nullopt);  // problems at 2 and 3 only
    EXPECT_EQ(*m.lastObservation, 3);
    // A 3-second gap starts a new warm-up: 6 and 7 are not judged, the report comes at 10.
    results = run(m, {{6, 200}, {7, 200}, {8, 200}, {9, 200}, {10, 200}});
    EXPECT_EQ(results, (std::vector<std::optional<int>>{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1}));
}

TEST(ConnectionPerformanceMonitor, AReportClearsOnlyAfterFourMeasurableHealthySeconds) {
    ConnectionPerformanceMonitor m;
    auto results = run(m, {{0, 200}, {1, 200}, {2, 200}, {3, 200}, {4, 200}});
    ASSERT_EQ(results.back(), 1);
    // Healthy but latency not measurable: does not count towards clearing.
    run(m, {{5, 50}, {6, 50}, {7, std::nullopt}, {8, 50}, {9, 50}, {10, 50}, {11, 50}});
    EXPECT_EQ(m.reported, 1);
    EXPECT_EQ(*m.healthySince, 8);
    run(m, {{12, 50}});
    EXPECT_EQ(m.reported, 0);
    // Watching again: a new persistent problem is reported afresh.
    results = run(m, {{13, 200}, {14, 200}, {15, 200}});
    EXPECT_EQ(results.back(), 1);
}
