#include "Platform/Core/CivilTime.h"

#include <gtest/gtest.h>

// Known day counts, both ways: the epoch and its eve, leap days in the years the century rules decide,
// and the edges of what the date readers accept (year 0 to 9999 from four digits, 0001-01-01 as the
// trust store's "distant past", and the negative years its sscanf lets through).
TEST(CivilTime, DaysAndDatesConvertBothWays) {
    struct Case {
        int64_t year;
        unsigned month, day;
        int64_t days;
    };
    const Case cases[] = {
        {1970, 1, 1, 0},
        {1969, 12, 31, -1},
        {1970, 3, 1, 59},
        {1900, 2, 28, -25509},
        {1900, 3, 1, -25508},  // 1900 has no 29 February
        {2000, 2, 29, 11016},
        {2000, 3, 1, 11017},
        {2024, 2, 29, 19782},
        {2026, 12, 15, 20802},
        {1, 1, 1, -719162},
        {0, 1, 1, -719528},
        {0, 2, 29, -719469},  // year 0 is a leap year
        {-1, 12, 31, -719529},
        {-400, 1, 1, -865625},
        {-999, 1, 1, -1084405},
        {9999, 12, 31, 2932896},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
        EXPECT_EQ(CivilTime::daysFromCivil(c.year, c.month, c.day), c.days);
        const auto back = CivilTime::civilFromDays(c.days);
        EXPECT_EQ(back.year, c.year);
        EXPECT_EQ(back.month, c.month);
        EXPECT_EQ(back.day, c.day);
    }
}

TEST(CivilTime, SecondsSplitIntoDateAndTimeOfDayRoundingDownBeforeTheEpoch) {
    struct Case {
        int64_t seconds;
        CivilTime::DateTime expected;
    };
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59}},
        {-86400, {1969, 12, 31, 0, 0, 0}},
        {951868799, {2000, 2, 29, 23, 59, 59}},
        {1797322617, {2026, 12, 15, 8, 16, 57}},
        {-62135596800, {1, 1, 1, 0, 0, 0}},
        {253402300799, {9999, 12, 31, 23, 59, 59}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto t = CivilTime::civilFromSeconds(c.seconds);
        EXPECT_EQ(t.year, c.expected.year);
        EXPECT_EQ(t.month, c.expected.month);
        EXPECT_EQ(t.day, c.expected.day);
        EXPECT_EQ(t.hour, c.expected.hour);
        EXPECT_EQ(t.minute, c.expected.minute);
        EXPECT_EQ(t.second, c.expected.second);
    }
}

TEST(CivilTime, FebruaryFollowsTheLeapYearRules) {
    EXPECT_EQ(CivilTime::daysInMonth(2023, 2), 28u);
    EXPECT_EQ(CivilTime::daysInMonth(2024, 2), 29u);
    EXPECT_EQ(CivilTime::daysInMonth(1900, 2), 28u);
    EXPECT_EQ(CivilTime::daysInMonth(2000, 2), 29u);
    EXPECT_EQ(CivilTime::daysInMonth(2023, 1), 31u);
    EXPECT_EQ(CivilTime::daysInMonth(2023, 4), 30u);
    EXPECT_EQ(CivilTime::daysInMonth(2024, 12), 31u);
}
