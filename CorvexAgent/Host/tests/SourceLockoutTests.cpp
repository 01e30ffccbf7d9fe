#include "CorvexAgent/Host/RememberedAddressStore.h"
#include "CorvexAgent/Host/SourceLockout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Admission = SourceLockout::Admission;

SourceLockout::Source ipv4(int n) { return {"10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256), std::nullopt}; }

SourceLockout::Source onLink(int n) { return {"2001:db8:1:2::" + std::to_string(n), "2001:0db8:0001:0002::/64"}; }

}  // namespace

TEST(SourceLockout, FifthFailureLocksWithDoublingDurationsUpToFiveMinutes) {
    SourceLockout lockout;
    const SourceLockout::Source a{"a", std::nullopt};
    double now = 100;
    for (int i = 0; i < 4; ++i) lockout.recordFailure(a, now);
    EXPECT_EQ(lockout.admit(a, now), Admission::admitted);
    const double expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
    for (double seconds : expected) {
        SCOPED_TRACE(seconds);
        lockout.recordFailure(a, now);
        EXPECT_EQ(lockout.admit(a, now + seconds - 0.001), Admission::locked);
        EXPECT_EQ(lockout.admit(a, now + seconds), Admission::admitted);
        now += seconds;
    }
    lockout.recordSuccess(a, now);
    EXPECT_TRUE(lockout.entries().empty());
}

// Many other sources failing at once must not wipe a source's count: its fifth failure still locks.
TEST(SourceLockout, OtherSourcesNeverResetAYoungCountAndTheTableStaysBounded) {
    SourceLockout lockout;
    const auto target = ipv4(0);
    for (int i = 0; i < 4; ++i) lockout.recordFailure(target, 0);
    for (int n = 1; n <= 200; ++n) lockout.recordFailure(ipv4(n), 1);
    lockout.recordFailure(target, 2);
    EXPECT_EQ(lockout.admit(target, 2), Admission::locked);

    // Beyond the bound the oldest failure goes first, never a younger one.
    SourceLockout full;
    for (size_t n = 0; n < SourceLockout::maxEntries + 10; ++n) full.recordFailure(ipv4(int(n)), double(n) * 0.01);
    EXPECT_EQ(full.entries().size(), SourceLockout::maxEntries);
    EXPECT_EQ(full.entries().count(ipv4(9).address), 0u);
    EXPECT_EQ(full.entries().count(ipv4(10).address), 1u);
    // Once the longest lock has passed, old failures make room before any young one would go.
    full.recordFailure(ipv4(100000), SourceLockout::maxEntries * 0.01 + SourceLockout::longestLock + 1);
    EXPECT_EQ(full.entries().size(), 1u);
}

// A neighbour that gives itself a new address per try is caught by its /64; a device of that /64 that
// authenticated lately still gets in.
TEST(SourceLockout, OnLinkAddressesAreCountedPerSlash64Too) {
    SourceLockout lockout;
    lockout.recordSuccess(onLink(1), 0);
    for (int n = 100; n < 100 + SourceLockout::networkFailThreshold; ++n) {
        EXPECT_EQ(lockout.admit(onLink(n), 10), Admission::admitted) << n;
        lockout.recordFailure(onLink(n), 10);
    }
    EXPECT_EQ(lockout.admit(onLink(999), 10), Admission::locked);
    EXPECT_EQ(lockout.admit(onLink(1), 10), Admission::admitted);
    EXPECT_EQ(lockout.admit(ipv4(1), 10), Admission::admitted);
}

TEST(SourceLockout, ThirtyWrongCodesAnHourPauseUnknownAddresses) {
    SourceLockout lockout;
    const SourceLockout::Source home{"192.168.1.20", std::nullopt};
    lockout.recordSuccess(home, 0);
    // Failed challenge responses do not spend the budget: the code was right.
    for (int n = 0; n < 40; ++n) lockout.recordFailure(ipv4(1000 + n), 1);
    EXPECT_FALSE(lockout.budgetSpent(1));
    // One wrong code per new address, a minute apart.
    double now = 100;
    for (int n = 0; n < SourceLockout::wrongCodeBudget; ++n, now += 60) {
        EXPECT_EQ(lockout.admit(ipv4(n), now), Admission::admitted) << n;
        lockout.recordWrongCode(ipv4(n), now);
    }
    EXPECT_EQ(lockout.recentWrongCodes(now), SourceLockout::wrongCodeBudget);
    EXPECT_EQ(lockout.lastWrongSource(), ipv4(SourceLockout::wrongCodeBudget - 1).address);
    EXPECT_EQ(lockout.admit(ipv4(500), now), Admission::paused);
    EXPECT_EQ(lockout.admit(home, now), Admission::admitted);
    // The count falls below the budget when the first of the thirty leaves the hour.
    ASSERT_TRUE(lockout.budgetReopensAt(now));
    EXPECT_DOUBLE_EQ(*lockout.budgetReopensAt(now), 100 + SourceLockout::budgetWindow);
    EXPECT_EQ(lockout.admit(ipv4(500), 100 + SourceLockout::budgetWindow - 0.001), Admission::paused);
    EXPECT_EQ(lockout.admit(ipv4(500), 100 + SourceLockout::budgetWindow), Admission::admitted);
    EXPECT_FALSE(lockout.budgetReopensAt(100 + SourceLockout::budgetWindow));

    // An address known from 30 days ago no longer passes a spent budget.
    for (int n = 0; n < SourceLockout::wrongCodeBudget; ++n) lockout.recordWrongCode(ipv4(n), SourceLockout::recentWindow);
    EXPECT_EQ(lockout.admit(home, SourceLockout::recentWindow), Admission::paused);
}

TEST(SourceLockout, RememberedAddressesAreBoundedOldestFirst) {
    SourceLockout lockout;
    for (size_t n = 0; n <= SourceLockout::maxRecentAddresses; ++n) lockout.recordSuccess(ipv4(int(n)), double(n));
    EXPECT_FALSE(lockout.authenticatedRecently(ipv4(0).address, 1000));
    EXPECT_TRUE(lockout.authenticatedRecently(ipv4(1).address, 1000));
    EXPECT_TRUE(lockout.authenticatedRecently(ipv4(int(SourceLockout::maxRecentAddresses)).address, 1000));
}

// A remembered address passes a spent budget only until it tries a wrong code itself: from then on
// it is a stranger, for the budget and for its /64's lock alike.
TEST(SourceLockout, AWrongCodeFromARememberedAddressEndsItsExemption) {
    SourceLockout lockout;
    const SourceLockout::Source home{"2001:db8:1:2::20", "2001:0db8:0001:0002::/64"};
    lockout.recordSuccess(home, 0);
    for (int n = 0; n < SourceLockout::wrongCodeBudget; ++n) lockout.recordWrongCode(ipv4(n), 10);
    for (int n = 100; n < 100 + SourceLockout::networkFailThreshold; ++n) lockout.recordFailure(onLink(n), 10);
    ASSERT_EQ(lockout.admit(home, 10), Admission::admitted);
    const uint64_t changes = lockout.rememberedChanges();

    ASSERT_TRUE(lockout.beginKeyCheck(home, 20));
    lockout.endKeyCheck(home, true, 20);
    EXPECT_FALSE(lockout.authenticatedRecently(home.address, 20));
    EXPECT_GT(lockout.rememberedChanges(), changes);  // the stored list is written again
    EXPECT_EQ(lockout.admit(home, 20), Admission::locked);  // its /64 is locked, and it is no longer known
    EXPECT_FALSE(lockout.beginKeyCheck(home, 20));
    lockout.recordSuccess(home, 30);  // a device authenticated from it again: known again
    EXPECT_EQ(lockout.admit(home, 30), Admission::admitted);
}

// Handshakes running at once: each key check holds a place in the budget until it ends, so the wrong
// codes and the checks still open never exceed it together; a remembered address is not held back.
TEST(SourceLockout, OpenKeyChecksHoldTheirPlaceInTheBudget) {
    SourceLockout lockout;
    const SourceLockout::Source home{"192.168.1.20", std::nullopt};
    lockout.recordSuccess(home, 0);
    for (int n = 0; n < SourceLockout::wrongCodeBudget - 2; ++n) lockout.recordWrongCode(ipv4(n), 1);
    ASSERT_TRUE(lockout.beginKeyCheck(ipv4(200), 2));
    ASSERT_TRUE(lockout.beginKeyCheck(ipv4(201), 2));
    EXPECT_FALSE(lockout.beginKeyCheck(ipv4(202), 2));  // both open checks may still be wrong codes
    EXPECT_EQ(lockout.admit(ipv4(202), 2), Admission::admitted);  // its connection may wait for one
    EXPECT_TRUE(lockout.beginKeyCheck(home, 2));
    lockout.endKeyCheck(home, false, 2);

    lockout.endKeyCheck(ipv4(200), false, 3);  // the right code: its place is free again
    ASSERT_TRUE(lockout.beginKeyCheck(ipv4(202), 3));
    lockout.endKeyCheck(ipv4(201), true, 4);
    lockout.endKeyCheck(ipv4(202), true, 4);
    EXPECT_EQ(lockout.recentWrongCodes(4), SourceLockout::wrongCodeBudget);
    EXPECT_EQ(lockout.keyChecksOpen(), 0);
    EXPECT_FALSE(lockout.beginKeyCheck(ipv4(203), 5));
}

// The stored list of remembered addresses reads back what makes sense, bounded, and nothing from a
// record that is not one.
TEST(RememberedAddressStore, ReadsBackTheNewestSensibleEntriesAndNothingFromARecordThatIsNotOne) {
    using Entry = RememberedAddressStore::Entry;
    const double now = 1.8e9;
    const double day = 24 * 3600.0;
    struct Case {
        const char* name;
        std::string text;
        std::vector<Entry> expected;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"not JSON", "{\"addresses\": [", {}},
        {"no list", R"({"version":1,"addresses":{"address":"10.0.0.1","at":1}})", {}},
        {"entries that make no sense are skipped",
         R"({"version":1,"addresses":[{"address":"10.0.0.1","at":1799990000},{"address":7,"at":1799990000},)"
         R"({"address":"","at":1799990000},{"address":"10.0.0.2","at":"yesterday"},{"at":1799990000},)"
         R"({"address":")" + std::string(200, '1') + R"(","at":1799990000},["10.0.0.3"]]})",
         {{"10.0.0.1", 1799990000}}},
        {"older than thirty days are dropped, the newest of an address is kept",
         R"({"addresses":[{"address":"10.0.0.1","at":)" + std::to_string(now - 31 * day) +
             R"(},{"address":"10.0.0.2","at":)" + std::to_string(now - 29 * day) +
             R"(},{"address":"10.0.0.2","at":)" + std::to_string(now - day) + "}]}",
         {{"10.0.0.2", now - day}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RememberedAddressStore::parse(c.text, now), c.expected);
    }

    std::vector<Entry> many;
    for (size_t n = 0; n < SourceLockout::maxRecentAddresses + 50; ++n) many.push_back({ipv4(int(n)).address, now - double(n)});
    const auto read = RememberedAddressStore::parse(RememberedAddressStore::format(many), now);
    ASSERT_EQ(read.size(), SourceLockout::maxRecentAddresses);
    EXPECT_EQ(read.front(), many.front());
    EXPECT_EQ(read.back(), many[SourceLockout::maxRecentAddresses - 1]);
}
