#include "CorvexAgent/Host/SourceLockout.h"

#include <gtest/gtest.h>

TEST(SourceLockout, FifthFailureLocksWithDoublingDurationsUpToFiveMinutes) {
    SourceLockout lockout;
    double now = 100;
    for (int i = 0; i < 4; ++i) lockout.record("a", false, now);
    EXPECT_FALSE(lockout.isLocked("a", now));
    const double expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
    for (double seconds : expected) {
        SCOPED_TRACE(seconds);
        lockout.record("a", false, now);
        EXPECT_TRUE(lockout.isLocked("a", now + seconds - 0.001));
        EXPECT_FALSE(lockout.isLocked("a", now + seconds));
        now += seconds;
    }
    lockout.record("a", true, now);
    EXPECT_TRUE(lockout.entries().empty());
}

TEST(SourceLockout, TableOverSixtyFourEntriesKeepsOnlyLockedSources) {
    SourceLockout lockout;
    for (int i = 0; i < 5; ++i) lockout.record("locked", false, 0);
    for (int i = 0; i < 63; ++i) lockout.record("s" + std::to_string(i), false, 0);
    ASSERT_EQ(lockout.entries().size(), 64u);
    lockout.record("new", false, 1);
    EXPECT_EQ(lockout.entries().size(), 1u);
    EXPECT_TRUE(lockout.isLocked("locked", 1));
}
