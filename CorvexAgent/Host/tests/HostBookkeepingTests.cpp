#include "CorvexAgent/Host/CaseReconnectTracker.h"
#include "CorvexAgent/Host/HostHeartbeatWatchdog.h"
#include "CorvexAgent/Host/ViewerFaultLinks.h"

#include <gtest/gtest.h>

using Check = HostHeartbeatWatchdog::Check;

TEST(HostHeartbeatWatchdog, SilenceLimitsWithAndWithoutOutputs) {
    struct Case {
        const char* name;
        double age;
        bool outputOff;
        Check expected;
    } cases[] = {
        {"10 s is still alive", 10.0, false, Check::alive},
        {"10.001 s expires", 10.001, false, Check::expired},
        {"outputs off, 3.999 s alive", 3.999, true, Check::alive},
        {"outputs off, 4 s expires", 4.0, true, Check::expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHeartbeatWatchdog w;
        w.start(100);
        w.lastCheck = 100 + c.age - 5;  // the previous check ran 5 s earlier: no grace
        EXPECT_EQ(w.check(100 + c.age, c.outputOff), c.expected);
    }
}

TEST(HostHeartbeatWatchdog, LongCheckerPauseGrantsOneDrainThatOnlyAHeartbeatClears) {
    HostHeartbeatWatchdog w;
    w.start(0);
    EXPECT_EQ(w.check(30, false), Check::draining);  // the checker itself paused 30 s
    EXPECT_EQ(w.check(31, false), Check::alive);
    EXPECT_EQ(w.check(32, false), Check::expired);

    w.start(0);
    EXPECT_EQ(w.check(30, false), Check::draining);
    w.beat(31);
    EXPECT_FALSE(w.drainDeadline.has_value());
    EXPECT_EQ(w.check(35, false), Check::alive);
    EXPECT_EQ(w.check(42, false), Check::expired);  // stale again, but the checker ran 7 s ago
    // Outputs off never drain.
    w.start(0);
    EXPECT_EQ(w.check(30, true), Check::expired);
}

TEST(CaseReconnectTracker, ResumedOnlyForTheSameDeviceAndSessionBackToBack) {
    CaseReconnectTracker t;
    EXPECT_FALSE(t.authenticated("D", "S"));
    EXPECT_TRUE(t.authenticated("D", "S"));
    EXPECT_FALSE(t.authenticated("E", "S"));
    EXPECT_FALSE(t.authenticated("D", "S"));
    EXPECT_FALSE(t.authenticated("D", std::nullopt));
    EXPECT_FALSE(t.authenticated("D", "S"));
}

TEST(ViewerFaultLinks, EachLinkOnceWithinItsAgeAndOneReportPerDevicePerTenSeconds) {
    ViewerFaultLinks links;
    links.ended(7, "D", 0);
    links.ended(8, "D", 0);
    links.ended(9, "E", 0);
    EXPECT_FALSE(links.accept(7, "", 1));
    EXPECT_FALSE(links.accept(9, "D", 1));  // someone else's link
    EXPECT_TRUE(links.accept(7, "D", 1));
    EXPECT_FALSE(links.accept(8, "D", 5));  // same device within 10 s
    EXPECT_FALSE(links.accept(7, "D", 20));  // already used
    EXPECT_TRUE(links.accept(8, "D", 20));
    EXPECT_FALSE(links.accept(9, "E", 301));  // ended more than 300 s ago
    EXPECT_TRUE(links.accept(0, "E", 302));  // 0 needs no link

    ViewerFaultLinks capped;
    for (int i = 1; i <= 33; ++i) capped.ended(i, "D", 0);
    EXPECT_EQ(capped.links().size(), 32u);
    EXPECT_EQ(capped.links().front().number, 2);
}
