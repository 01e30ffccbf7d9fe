#include "CorvexAgent/Diagnostics/UsageLedger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace {

const std::string logicalA = "0A0A0A0A-0000-4000-8000-00000000000A";
const std::string logicalB = "0B0B0B0B-0000-4000-8000-00000000000B";

// Wall-clock seconds of a UTC civil time.
double utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return double(::timegm(&tm));
}

CalendarZone berlin() { return *CalendarZone::named("Europe/Berlin"); }
CalendarZone newYork() { return *CalendarZone::named("America/New_York"); }

}  // namespace

TEST(CalendarZoneTest, LabelsAndDayLengths) {
    struct Case {
        CalendarZone zone;
        std::string label;
    } cases[] = {
        {berlin(), "Europe/Berlin"},
        {CalendarZone::fixed(0, "UTC"), "UTC"},
        {CalendarZone::fixed(5 * 3600 + 45 * 60, "Custom/Plus"), "UTC+05:45"},
        {CalendarZone::fixed(-(3 * 3600 + 30 * 60), "Custom/Minus"), "UTC-03:30"},
        {CalendarZone::fixed(-30, "Custom/Seconds"), "UTC+00:00"},
        {CalendarZone::fixed(-60, "Custom/Minute"), "UTC-00:01"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.zone.label(utc(2026, 12, 15, 12)), c.label) << c.label;
    EXPECT_FALSE(CalendarZone::named("Mars/Olympus").has_value());

    // Daylight-saving days are 23 and 25 hours long; an ordinary day starts at local midnight.
    const auto spring = berlin().day(utc(2026, 3, 29, 12));
    const auto autumn = berlin().day(utc(2026, 10, 25, 12));
    const auto winter = berlin().day(utc(2026, 12, 15, 12));
    ASSERT_TRUE(spring && autumn && winter);
    EXPECT_EQ(spring->end - spring->start, 23 * 3600);
    EXPECT_EQ(autumn->end - autumn->start, 25 * 3600);
    EXPECT_EQ(winter->start, utc(2026, 12, 14, 23));
}

TEST(UsageLedgerTest, LeaseAcrossMidnightIsSplitBetweenTheTwoDates) {
    UsageLedger ledger;
    const double renewal = utc(2026, 12, 15, 22, 59, 50);  // 23:59:50 in Berlin
    ledger.advance(renewal - 5, 995, berlin());
    ASSERT_TRUE(ledger.activity(UsageRole::host, logicalA, "I1", renewal, 1000, berlin()));
    EXPECT_TRUE(ledger.advance(renewal + 30, 1030, berlin()));  // 00:00:20: the lease ran out at 00:00:05

    const auto& first = ledger.days.at("2026-12-15|Europe/Berlin");
    const auto& second = ledger.days.at("2026-12-16|Europe/Berlin");
    EXPECT_DOUBLE_EQ(first.hostTime, 10);
    EXPECT_DOUBLE_EQ(first.unionTime, 10);
    EXPECT_DOUBLE_EQ(second.hostTime, 5);
    EXPECT_DOUBLE_EQ(second.unionTime, 5);
    EXPECT_DOUBLE_EQ(second.viewerTime, 0);
    EXPECT_EQ(first.counts.hostSessions, 1);
    EXPECT_EQ(second.counts.hostSessions, 0);
    EXPECT_EQ(second.lastChanged, utc(2026, 12, 15, 23));
}

TEST(UsageLedgerTest, CreditFollowsTheShorterClockAndTheLease) {
    struct Case {
        const char* name;
        double wallDelta;
        double uptimeDelta;
        double credited;
    } cases[] = {
        {"live session, checkpoint after 10 s", 10, 10, 10},
        {"heartbeats stopped: at most the 15 s lease", 900, 900, 15},
        {"an hour of sleep: only the awake seconds", 3610, 10, 10},
        {"clock moved forward: only the uptime seconds", 7200, 12, 12},
        {"clock set back: nothing", -3600, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsageLedger ledger;
        const double t0 = utc(2026, 12, 15, 11);
        ledger.activity(UsageRole::viewer, logicalA, "I1", t0, 500, berlin());
        EXPECT_EQ(ledger.advance(t0 + c.wallDelta, 500 + c.uptimeDelta, berlin()), c.credited > 0);
        const auto& day = ledger.days.at("2026-12-15|Europe/Berlin");
        EXPECT_DOUBLE_EQ(day.viewerTime, c.credited);
        EXPECT_DOUBLE_EQ(day.unionTime, c.credited);
        EXPECT_EQ(*ledger.lastClock, t0 + c.wallDelta);  // the checkpoint always moves to the present
    }
}

TEST(UsageLedgerTest, OverlappingSessionsCountWallTimeOncePerRole) {
    UsageLedger ledger;
    const double t0 = utc(2026, 12, 15, 9);
    for (int s = 0; s <= 100; s += 5) {
        ledger.activity(UsageRole::host, logicalA, "H", t0 + s, 100 + s, berlin());
        ledger.activity(UsageRole::viewer, logicalB, "V1", t0 + s, 100 + s, berlin());
        ledger.activity(UsageRole::viewer, logicalB, "V2", t0 + s, 100 + s, berlin());  // a second viewer window
    }
    const auto& day = ledger.days.at("2026-12-15|Europe/Berlin");
    EXPECT_DOUBLE_EQ(day.hostTime, 100);
    EXPECT_DOUBLE_EQ(day.viewerTime, 100);
    EXPECT_DOUBLE_EQ(day.unionTime, 100);
    const auto snapshot = day.snapshot();
    EXPECT_EQ(snapshot.activeSeconds, 100);
    EXPECT_EQ(snapshot.hostSessions, 1);
    EXPECT_EQ(snapshot.viewerSessions, 1);  // one logical session however many instances
    EXPECT_EQ(day.counts.hostSeconds, 0);   // seconds live only in the snapshot

    UsageDay fractions;
    fractions.hostTime = 59.9;
    fractions.viewerTime = 0.5;
    fractions.unionTime = 59.95;
    EXPECT_EQ(fractions.snapshot().hostSeconds, 59);
    EXPECT_EQ(fractions.snapshot().viewerSeconds, 0);
    EXPECT_EQ(fractions.snapshot().activeSeconds, 59);
}

TEST(UsageLedgerTest, ZoneChangeAttributesEachIntervalToTheCheckpointsZone) {
    UsageLedger ledger;
    const double t0 = utc(2026, 12, 15, 11);  // 12:00 in Berlin, 06:00 in New York
    ledger.activity(UsageRole::host, logicalA, "H", t0, 100, berlin());
    ledger.advance(t0 + 10, 110, newYork());  // the zone changed: a checkpoint at the change
    ledger.activity(UsageRole::host, logicalA, "H", t0 + 12, 112, newYork());
    ledger.launched(t0 + 13, newYork());
    ledger.advance(t0 + 20, 120, newYork());

    const auto& before = ledger.days.at("2026-12-15|Europe/Berlin");
    const auto& after = ledger.days.at("2026-12-15|America/New_York");
    EXPECT_DOUBLE_EQ(before.hostTime, 10);
    EXPECT_DOUBLE_EQ(after.hostTime, 10);
    EXPECT_EQ(before.counts.hostSessions, 1);
    EXPECT_EQ(after.counts.launches, 1);
    EXPECT_EQ(after.counts.timezone, "America/New_York");
}

TEST(UsageLedgerTest, OnceOnlyKeysAbsorbRepeatedReports) {
    UsageLedger ledger;
    const double t = utc(2026, 12, 15, 11);
    for (int i = 0; i < 3; ++i) ledger.hostMilestone(HostUsageMilestone::authenticated(logicalA), t + i, berlin());
    ledger.activity(UsageRole::host, logicalA, "H1", t + 5, 10, berlin());
    ledger.activity(UsageRole::host, logicalA, "H2", t + 6, 11, berlin());  // a reconnect: new object, same session
    ledger.failure(UsageRole::host, logicalA, t + 7, berlin());             // already counted as started
    ledger.failure(UsageRole::viewer, logicalB, t + 8, berlin());
    ledger.failure(UsageRole::viewer, logicalB, t + 9, berlin());

    const auto& counts = ledger.days.at("2026-12-15|Europe/Berlin").counts;
    EXPECT_EQ(counts.hostAuthenticated, 3);
    EXPECT_EQ(counts.hostAttempts, 1);
    EXPECT_EQ(counts.hostSessions, 1);
    EXPECT_EQ(counts.failedStarts, 1);
    EXPECT_TRUE(ledger.counted.count("host" + logicalA));
    EXPECT_TRUE(ledger.counted.count("hostAuth:" + logicalA));
    EXPECT_TRUE(ledger.counted.count("failureviewer" + logicalB));
}

TEST(UsageLedgerTest, EndReasonsMapToOutcomeCounters) {
    using C = std::optional<int64_t> UsageSnapshot::*;
    const C expected[] = {
        &UsageSnapshot::unknownEnds,   &UsageSnapshot::abnormalEnds,   &UsageSnapshot::abnormalEnds,
        &UsageSnapshot::unknownEnds,   &UsageSnapshot::hostUserEnds,   &UsageSnapshot::abnormalEnds,
        &UsageSnapshot::unknownEnds,   &UsageSnapshot::viewerUserEnds, &UsageSnapshot::suspendedEnds,
        &UsageSnapshot::suspendedEnds,
    };
    for (int raw = 0; raw < 10; ++raw) {
        UsageSnapshot s;
        s.recordHostEnd(raw);
        EXPECT_EQ(s.*expected[raw], 1) << raw;
        int64_t total = 0;
        for (C c : {&UsageSnapshot::hostUserEnds, &UsageSnapshot::viewerUserEnds, &UsageSnapshot::suspendedEnds,
                    &UsageSnapshot::abnormalEnds, &UsageSnapshot::unknownEnds}) {
            total += (s.*c).value();
        }
        EXPECT_EQ(total, 1) << raw;
        EXPECT_EQ(s.hostFirstFrames, 0);  // the other counters became present at 0
    }
}

TEST(UsageLedgerTest, FileRoundTripAndRecordsWithoutOutcomeCounters) {
    // Dates count from 2001-01-01 UTC; this record lacks the outcome counters.
    const std::string file = R"({"days":{"2026-12-15|Europe/Berlin":{"counts":{"day":"2026-12-15",
        "timezone":"Europe/Berlin","launches":2,"hostSessions":1,"viewerSessions":0,"failedStarts":0,
        "hostSeconds":0,"viewerSeconds":0,"activeSeconds":0},"hostTime":12.5,"viewerTime":0,"unionTime":12.5,
        "lastChanged":818989200.25}},"counted":{"hostX":818989200}})";
    auto ledger = UsageLedger::decode(file);
    ASSERT_TRUE(ledger);
    auto& day = ledger->days.at("2026-12-15|Europe/Berlin");
    EXPECT_DOUBLE_EQ(day.lastChanged, utc(2026, 12, 15, 1) + 0.25);
    EXPECT_FALSE(day.counts.hostAttempts.has_value());
    EXPECT_FALSE(nlohmann::json::parse(day.snapshot().json()).contains("hostFirstFrames"));

    ledger->hostMilestone(HostUsageMilestone::firstFrame(), day.lastChanged + 1, berlin());
    const auto body = nlohmann::json::parse(day.snapshot().json());
    EXPECT_EQ(body.size(), 17u);
    EXPECT_EQ(body["hostFirstFrames"], 1);
    EXPECT_EQ(body["unknownEnds"], 0);
    EXPECT_EQ(body["hostSeconds"], 12);
    day.acknowledged = day.snapshot();

    const auto again = UsageLedger::decode(ledger->encode());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->days.size(), 1u);
    const auto& copy = again->days.at("2026-12-15|Europe/Berlin");
    EXPECT_EQ(copy.counts, day.counts);
    EXPECT_EQ(copy.acknowledged, day.acknowledged);
    EXPECT_DOUBLE_EQ(copy.lastChanged, day.lastChanged);
    EXPECT_EQ(again->counted, ledger->counted);
    EXPECT_TRUE(again->live.empty());
    EXPECT_FALSE(again->lastClock.has_value());
}

TEST(UsageLedgerTest, DefectiveFilesAreRejectedWhole) {
    const std::string counts =
        R"("counts":{"day":"d","timezone":"z","launches":1,"hostSessions":0,"viewerSessions":0,"failedStarts":0,)"
        R"("hostSeconds":0,"viewerSeconds":0,"activeSeconds":0})";
    const auto withDay = [&](const std::string& body) {
        return R"({"counted":{},"days":{"k":{)" + body + "}}}";
    };
    const std::string good = withDay(counts + R"(,"hostTime":0,"viewerTime":0,"unionTime":0,"lastChanged":0)");
    ASSERT_TRUE(UsageLedger::decode(good));
    ASSERT_TRUE(UsageLedger::decode(R"({"days":{},"counted":{}})"));

    const std::string bad[] = {
        "{bad",
        "[]",
        R"({"days":{}})",
        R"({"days":{},"counted":{"k":"yesterday"}})",
        withDay(counts + R"(,"viewerTime":0,"unionTime":0,"lastChanged":0)"),
        withDay(counts + R"(,"hostTime":"0","viewerTime":0,"unionTime":0,"lastChanged":0)"),
        withDay(counts + R"(,"hostTime":0,"viewerTime":0,"unionTime":0,"lastChanged":0,"acknowledged":{})"),
        withDay(R"("counts":{"day":"d","timezone":"z","launches":1.5,"hostSessions":0,"viewerSessions":0,)"
                R"("failedStarts":0,"hostSeconds":0,"viewerSeconds":0,"activeSeconds":0},)"
                R"("hostTime":0,"viewerTime":0,"unionTime":0,"lastChanged":0)"),
    };
    for (const auto& text : bad) EXPECT_FALSE(UsageLedger::decode(text)) << text;
}

TEST(UsageLedgerTest, PruneKeepsThirtyDaysInclusive) {
    UsageLedger ledger;
    const double now = utc(2026, 12, 15, 12);
    const double cutoff = now - 2'592'000;
    ledger.days["keep"].lastChanged = cutoff;
    ledger.days["drop"].lastChanged = cutoff - 1;
    ledger.days["drop"].acknowledged = ledger.days["drop"].snapshot();
    ledger.counted["keep"] = cutoff;
    ledger.counted["drop"] = cutoff - 1;

    EXPECT_TRUE(ledger.prune(now));
    EXPECT_EQ(ledger.days.size(), 1u);
    EXPECT_TRUE(ledger.days.count("keep"));
    EXPECT_EQ(ledger.counted.size(), 1u);
    EXPECT_TRUE(ledger.counted.count("keep"));
    EXPECT_FALSE(ledger.prune(now));
}
