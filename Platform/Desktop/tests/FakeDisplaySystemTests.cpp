// The display simulation other modules test against must behave like the RandR backend on the points
// they rely on: all-or-nothing configurations, global coordinates, limits, and notifications.

#include "Platform/Fake/FakeDisplaySystem.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

namespace {

TEST(FakeDisplaySystem, AppliesAllOrNothing)
{
    FakeDisplaySystem system;
    DisplayID a = system.addOutput("DP-1", 0, 0, 1920, 1080);
    DisplayID b = system.addOutput("DP-2", 1920, 0, 1920, 1080);
    auto before = system.activeDisplays();

    system.failNextApply(DisplayStatus::failure(DisplayFault::refused, 8), 1);
    auto status = system.apply(DisplayConfiguration().moveOrigin(b, 0, 1080).disable(a));
    EXPECT_EQ(status.fault(), DisplayFault::refused);
    EXPECT_EQ(status.code(), 8);
    EXPECT_EQ(system.rollbackCount(), 1);
    EXPECT_EQ(system.grabDepth(), 0);
    EXPECT_EQ(system.activeDisplays()->size(), before->size());
    EXPECT_EQ(system.display(b)->bounds, (DisplayRect{1920, 0, 1920, 1080}));

    system.setCrtcCount(2);
    DisplayID c = system.addOutput("DP-3", 0, 0, 1280, 720);
    auto record = system.outputState(c);
    ASSERT_TRUE(record);
    ASSERT_TRUE(system.apply(DisplayConfiguration().disable(c)).ok());
    record->x = 3840;
    EXPECT_TRUE(system.apply(DisplayConfiguration().enable(*record)).fault() == DisplayFault::invalidRequest);
    EXPECT_FALSE(system.isActive(c));

    system.setMaxFramebuffer(4096, 4096);
    EXPECT_EQ(system.apply(DisplayConfiguration().moveOrigin(b, 4000, 0)).fault(), DisplayFault::invalidRequest);
    EXPECT_EQ(system.applyCount(), 1);  // only the disable went through
}

TEST(FakeDisplaySystem, KeepsTheMainDisplayAtTheGlobalOrigin)
{
    FakeDisplaySystem system;
    DisplayID a = system.addOutput("DP-1", 0, 0, 1920, 1080);
    DisplayID b = system.addOutput("DP-2", 1920, 0, 1920, 1080);
    ASSERT_TRUE(system.apply(DisplayConfiguration().moveOrigin(b, -1920, 0)).ok());
    EXPECT_EQ(system.display(a)->bounds, (DisplayRect{0, 0, 1920, 1080}));
    EXPECT_EQ(system.display(a)->rootBounds, (DisplayRect{1920, 0, 1920, 1080}));
    EXPECT_EQ(system.display(b)->bounds, (DisplayRect{-1920, 0, 1920, 1080}));
    EXPECT_TRUE(system.display(a)->main);
}

TEST(FakeDisplaySystem, NotifiesOnTheObserversQueueUntilTheObservationEnds)
{
    ManualLoop loop;
    FakeDisplaySystem system;
    DisplayID a = system.addOutput("DP-1", 0, 0, 1920, 1080);
    std::vector<DisplayChangeEvent> seen;
    auto observation = system.observe(loop.makeQueue("main"), [&](const DisplayChangeEvent& e) { seen.push_back(e); });

    VirtualDisplaySpec request;
    auto own = system.createVirtualDisplay(request);
    ASSERT_TRUE(own);
    EXPECT_TRUE(seen.empty());  // nothing runs until the queue does
    loop.runReady();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, DisplayChangeEvent::Kind::monitors);

    ASSERT_TRUE(system.apply(DisplayConfiguration().disable(a)).ok());
    observation.reset();
    loop.runReady();
    EXPECT_EQ(seen.size(), 1u);  // posted before the observation ended, dropped after
}

}  // namespace
