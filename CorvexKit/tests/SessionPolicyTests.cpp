#include "CorvexKit/FeatureNegotiation.h"
#include "CorvexKit/MacHighPerformance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FeatureNegotiation, ViewerOrderAndRepeatsKept) {
    const FeatureList& supported = AgentFeatureNegotiation::supported();
    ASSERT_EQ(supported.size(), 14u);
    EXPECT_EQ(supported.front(), "cstats");
    EXPECT_EQ(supported.back(), "viewerFault1");

    EXPECT_EQ(AgentFeatureNegotiation::negotiate(FeatureList{"viewerExit1", "futureThing", "cstats", "cstats"}, supported),
              (FeatureList{"viewerExit1", "cstats", "cstats"}));
    EXPECT_EQ(AgentFeatureNegotiation::negotiate(std::nullopt, supported), std::nullopt);
    EXPECT_EQ(AgentFeatureNegotiation::negotiate(FeatureList{}, supported), FeatureList{});
    // Exact, case-sensitive keys.
    EXPECT_EQ(AgentFeatureNegotiation::negotiate(FeatureList{"QUIC", "quic "}, supported), FeatureList{});
}

TEST(FeatureNegotiation, CapabilityChecks) {
    EXPECT_FALSE(MacFullscreenFit::isSupported(FeatureList{"macFullscreenFit"}));
    EXPECT_TRUE(MacFullscreenFit::isSupported(FeatureList{"existingDisplaysOnly", "macFullscreenFit"}));
    EXPECT_FALSE(MacFullscreenFit::isSupported(std::nullopt));
    EXPECT_TRUE(VirtualDisplayFitCapability::isSupported(FeatureList{"vdfit"}));
    EXPECT_FALSE(VirtualDisplayFitCapability::isSupported(std::nullopt));
    EXPECT_TRUE(MacHighPerformance::isSupported(FeatureList{"cstats", "machp"}));
    EXPECT_FALSE(MacHighPerformance::isSupported(FeatureList{"macLANQuality"}));
}

TEST(MacFullscreenFit, AspectMatch) {
    struct Case { int64_t w, h, rw, rh; bool expected; };
    const Case cases[] = {
        {1920, 1080, 2560, 1440, true},
        {1920, 1200, 1920, 1080, false},  // expected width 2133.3, tolerance 3.84
        {1000, 1000, 1003, 1000, false},  // tolerance 2, difference 3
        {1000, 1000, 1002, 1000, true},
        {0, 1080, 1920, 1080, false},
        {1920, 1080, -1920, 1080, false},
        {1920, 1080, 1920, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " vs " + std::to_string(c.rw) + "x" +
                     std::to_string(c.rh));
        EXPECT_EQ(MacFullscreenFit::matches(c.w, c.h, c.rw, c.rh), c.expected);
    }
}

TEST(MacHighPerformance, Bitrates) {
    using MacHighPerformance::autoBitrateMbps;
    using MacHighPerformance::lanBitrateMbps;
    EXPECT_EQ(lanBitrateMbps(3686400, 60, false, false), 80);  // raw 79.6
    EXPECT_EQ(lanBitrateMbps(3686400, 60, true, false), 80);
    EXPECT_EQ(lanBitrateMbps(3686400, 60, true, true), 106);
    EXPECT_EQ(lanBitrateMbps(3686400, 60, false, true), 80);
    EXPECT_EQ(lanBitrateMbps(1000, 60, true, true), 10);
    EXPECT_EQ(lanBitrateMbps(1e12, 60, true, false), 180);
    for (double bad : {0.0, -5.0, kNaN, kInf}) EXPECT_EQ(lanBitrateMbps(bad, 60, true, false), 20);
    EXPECT_EQ(lanBitrateMbps(3686400, 0, true, false), 20);

    EXPECT_EQ(autoBitrateMbps(2073600, 60), 15);  // raw 14.93
    EXPECT_EQ(autoBitrateMbps(2073600, 70), 17.5);  // raw 17.42 -> nearest half
    EXPECT_EQ(autoBitrateMbps(1000, 60), 10);
    EXPECT_EQ(autoBitrateMbps(1e12, 60), 50);
    EXPECT_EQ(autoBitrateMbps(2073600, 0), 20);
    EXPECT_EQ(autoBitrateMbps(kNaN, 60), 20);
}

TEST(MacHighPerformance, LongEdgeClampsBeforeConverting) {
    using MacHighPerformance::encodeLongEdge;
    EXPECT_EQ(encodeLongEdge({800, 600}), 960);
    EXPECT_EQ(encodeLongEdge({2560, 1600}), 2560);
    EXPECT_EQ(encodeLongEdge({1500, 2000.5}), 2001);
    EXPECT_EQ(encodeLongEdge({8000, 3000}), 6144);
    EXPECT_EQ(encodeLongEdge({kInf, 3000}), 6144);
    EXPECT_EQ(encodeLongEdge({-kInf, -kInf}), 960);
    EXPECT_EQ(encodeLongEdge({kNaN, 3000}), 960);
    EXPECT_EQ(encodeLongEdge({3000, kNaN}), 960);
}

TEST(MacHighPerformance, DesktopSizeKeepsShapeWithinLimits) {
    using MacHighPerformance::DesktopSize;
    using MacHighPerformance::desktopSize;
    // Pixel for pixel: the viewport's own size, each side cut down (never rounded up) to the step.
    EXPECT_EQ(desktopSize({1000, 500}, false), (DesktopSize{1000, 500}));
    EXPECT_EQ(desktopSize({1224, 765}, false), (DesktopSize{1224, 764}));
    EXPECT_EQ(desktopSize({1225, 767}, false), (DesktopSize{1224, 766}));
    EXPECT_EQ(desktopSize({3000, 2000}, true), (DesktopSize{3000, 2000}));
    EXPECT_EQ(desktopSize({3001, 2003}, true), (DesktopSize{3000, 2000}));  // steps of 4
    EXPECT_EQ(desktopSize({1001, 3001}, true), (DesktopSize{1000, 3000}));
    EXPECT_EQ(desktopSize({10000, 5000}, false), (DesktopSize{7680, 3840}));  // scaled down, upper = 0.768
    EXPECT_EQ(desktopSize({200, 100}, false), (DesktopSize{400, 200}));      // scaled up to the floor, lower = 2
    for (double bad : {0.0, -10.0, kInf, kNaN}) {
        EXPECT_FALSE(desktopSize({bad, 500}, false));
        EXPECT_FALSE(desktopSize({500, bad}, true));
    }
    const auto request = MacHighPerformance::desktopRequest({1000, 500}, false, true);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->enabled);
    EXPECT_EQ(request->width, 1000);
    EXPECT_EQ(request->height, 500);
    EXPECT_EQ(request->hiDPI, false);
    EXPECT_EQ(request->blankPhysical, true);
    EXPECT_FALSE(request->macFullscreen);
    EXPECT_FALSE(request->macFullscreenRequestID);
    EXPECT_FALSE(MacHighPerformance::desktopRequest({0, 500}, true, false));
    // Sides so small the scale overflows still give sizes within the limits.
    const auto tiny = desktopSize({1e-320, 1e-320}, false);
    ASSERT_TRUE(tiny);
    EXPECT_LE(tiny->width, 7680);
    EXPECT_LE(tiny->height, 4320);
}

}  // namespace
