#pragma once
// Proleptic Gregorian calendar arithmetic on UTC day and second counts since 1970-01-01, for the
// places that read or write dates as text without a time zone: the trust store's timestamps, the crash
// import's report dates and the crash writer's file names.
//
// Pure arithmetic with no allocation, locks or library calls, so the crash writer may use it inside
// its signal handler; safe on any thread.

#include <cstdint>

namespace CivilTime {

struct DateTime {
    int64_t year;     // astronomical numbering: 0 is 1 BC
    unsigned month;   // 1...12
    unsigned day;     // 1...31
    unsigned hour = 0, minute = 0, second = 0;
};

// Days from 1970-01-01 to year-month-day (negative before it). The day is not checked against the
// month: 02-30 counts as 03-02 (03-01 in a leap year), which callers that validate never pass.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) noexcept;

// The date `days` after 1970-01-01; the time of day is midnight.
DateTime civilFromDays(int64_t days) noexcept;

// The UTC date and time `seconds` after 1970-01-01 00:00:00; before it the day rounds down, so -1 is
// 1969-12-31 23:59:59.
DateTime civilFromSeconds(int64_t seconds) noexcept;

// 28...31 for month 1...12 of `year`.
unsigned daysInMonth(int64_t year, unsigned month) noexcept;

}  // namespace CivilTime
