#pragma once
// A time zone with its Gregorian calendar, as the usage ledger needs it: the civil date of an
// instant, the bounds of the calendar day that contains it (23 or 25 hours on daylight-saving
// changes) and the zone's label for stored records and reports. Backed by ICU (GCC 12 has no
// zone database in <chrono>). Immutable value; any thread (every calendar query makes its own
// calendar, so copies share nothing mutable).
//
// Instants are wall-clock seconds since 1970-01-01 00:00:00 UTC.

#include <memory>
#include <optional>
#include <string>

class CalendarZone {
public:
    // The system's zone as it is now (re-read on every call, so a changed /etc/localtime or TZ shows).
    static CalendarZone current();
    // A zone the platform's zone database knows, by identifier ("Europe/Berlin"); nothing otherwise.
    static std::optional<CalendarZone> named(const std::string& identifier);
    // A zone with a constant offset east of UTC and an identifier of the caller's choosing, which
    // need not be a known one (custom zones).
    static CalendarZone fixed(int offsetSeconds, const std::string& identifier);

    const std::string& identifier() const { return identifier_; }

    // Offset from UTC at `instant`, in seconds east.
    int offsetAt(double instant) const;

    struct CivilDate {
        int year = 0;
        int month = 0;  // 1-12
        int day = 0;    // 1-31
    };
    std::optional<CivilDate> date(double instant) const;

    // Start and end (exclusive) of the calendar day that contains `instant`.
    struct Day {
        double start = 0;
        double end = 0;
    };
    std::optional<Day> day(double instant) const;

    // The label used in day keys, as the diagnostics reports name zones: the identifier when the zone
    // database knows it, "UTC" for the zone named UTC, otherwise "UTC" with sign, hours and minutes of
    // the offset at `instant` ("UTC+05:45").
    std::string label(double instant) const;

    // True when the identifier is in the platform's zone database.
    static bool isKnownIdentifier(const std::string& identifier);

    friend bool operator==(const CalendarZone& a, const CalendarZone& b) { return a.identifier_ == b.identifier_; }

    struct Impl;

private:
    CalendarZone(std::shared_ptr<const Impl> impl, std::string identifier);
    std::shared_ptr<const Impl> impl_;
    std::string identifier_;
};
