#include "Platform/X11/ModeTimings.h"

#include <gtest/gtest.h>

namespace {

TEST(ModeTimings, MatchesThePublishedReducedBlankingModes)
{
    // 1920x1080 and 2560x1440 reduced blanking at 60 Hz, as monitors list them.
    ModeTimings hd = ModeTimings::reducedBlanking(1920, 1080, 60);
    EXPECT_EQ(hd.dotClock, 138'500'000u);
    EXPECT_EQ(hd.hSyncStart, 1968);
    EXPECT_EQ(hd.hSyncEnd, 2000);
    EXPECT_EQ(hd.hTotal, 2080);
    EXPECT_EQ(hd.vSyncStart, 1083);
    EXPECT_EQ(hd.vSyncEnd, 1088);
    EXPECT_EQ(hd.vTotal, 1111);
    ModeTimings qhd = ModeTimings::reducedBlanking(2560, 1440, 60);
    EXPECT_EQ(qhd.dotClock, 241'500'000u);
    EXPECT_EQ(qhd.vTotal, 1481);
}

TEST(ModeTimings, KeepsTheRequestedRateAndASaneShapeForAnySize)
{
    struct Case {
        int width, height;
        double hz;
        double expectHz;
    };
    const Case cases[] = {
        {1280, 720, 120, 120}, {3840, 2160, 60, 60}, {1366, 768, 60, 60}, {800, 1280, 30, 30},
        {640, 480, 60, 60},     {1920, 1080, 0, 60},  {1920, 1080, -5, 60}, {1920, 1080, 1e9, 60},
    };
    for (const auto& c : cases) {
        ModeTimings t = ModeTimings::reducedBlanking(c.width, c.height, c.hz);
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.hz));
        EXPECT_NEAR(t.refreshHz(), c.expectHz, c.expectHz * 0.01);
        EXPECT_TRUE(t.width < t.hSyncStart && t.hSyncStart < t.hSyncEnd && t.hSyncEnd <= t.hTotal);
        EXPECT_TRUE(t.height < t.vSyncStart && t.vSyncStart < t.vSyncEnd && t.vSyncEnd <= t.vTotal);
        EXPECT_EQ(t.dotClock % 250'000, 0u);
    }
}

}  // namespace
