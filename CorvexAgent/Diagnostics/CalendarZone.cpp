#include "CorvexAgent/Diagnostics/CalendarZone.h"

#include "CorvexAgent/Diagnostics/CaseConfiguration.h"

#include <unicode/gregocal.h>
#include <unicode/simpletz.h>
#include <unicode/timezone.h>

#include <cmath>
#include <chrono>

struct CalendarZone::Impl {
    std::unique_ptr<icu::TimeZone> zone;

    // A calendar of its own per query: ICU calendars are mutable and not shared across threads.
    std::unique_ptr<icu::GregorianCalendar> calendarAt(double instant) const {
        UErrorCode status = U_ZERO_ERROR;
        auto calendar = std::make_unique<icu::GregorianCalendar>(*zone, status);
        if (U_FAILURE(status)) return nullptr;
        calendar->setTime(instant * 1000.0, status);
        if (U_FAILURE(status)) return nullptr;
        return calendar;
    }
};

CalendarZone::CalendarZone(std::shared_ptr<const Impl> impl, std::string identifier)
    : impl_(std::move(impl)), identifier_(std::move(identifier)) {}

namespace {

// ICU's zone of that name; nothing when ICU's data lacks it.
std::unique_ptr<icu::TimeZone> icuZone(const std::string& identifier) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(identifier)));
    if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
    return zone;
}

}  // namespace

CalendarZone CalendarZone::current() {
    // The same detection the diagnostics reports use, so both name one zone alike.
    const TimeZoneInfo system = TimeZoneInfo::current();
    if (auto zone = named(system.identifier)) return *zone;
    if (auto zone = icuZone(system.identifier)) {
        auto impl = std::make_shared<Impl>();
        impl->zone = std::move(zone);
        return CalendarZone(std::move(impl), system.identifier);
    }
    // A zone ICU does not know: its present offset, under its own name.
    using namespace std::chrono;
    const double now = duration<double>(system_clock::now().time_since_epoch()).count();
    return fixed(system.secondsFromGMT ? system.secondsFromGMT(now) : 0, system.identifier);
}

std::optional<CalendarZone> CalendarZone::named(const std::string& identifier) {
    if (!isKnownIdentifier(identifier)) return std::nullopt;
    auto zone = icuZone(identifier);
    if (!zone) return std::nullopt;
    auto impl = std::make_shared<Impl>();
    impl->zone = std::move(zone);
    return CalendarZone(std::move(impl), identifier);
}

CalendarZone CalendarZone::fixed(int offsetSeconds, const std::string& identifier) {
    auto impl = std::make_shared<Impl>();
    impl->zone = std::make_unique<icu::SimpleTimeZone>(offsetSeconds * 1000, icu::UnicodeString::fromUTF8(identifier));
    return CalendarZone(std::move(impl), identifier);
}

bool CalendarZone::isKnownIdentifier(const std::string& identifier) { return CaseConfiguration::isKnownZone(identifier); }

int CalendarZone::offsetAt(double instant) const {
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    impl_->zone->getOffset(instant * 1000.0, false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    return (raw + dst) / 1000;
}

std::optional<CalendarZone::CivilDate> CalendarZone::date(double instant) const {
    if (!std::isfinite(instant)) return std::nullopt;
    auto calendar = impl_->calendarAt(instant);
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    CivilDate out;
    out.year = calendar->get(UCAL_EXTENDED_YEAR, status);
    out.month = calendar->get(UCAL_MONTH, status) + 1;
    out.day = calendar->get(UCAL_DATE, status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

std::optional<CalendarZone::Day> CalendarZone::day(double instant) const {
    const auto civil = date(instant);
    if (!civil) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(*impl_->zone, status);
    if (U_FAILURE(status)) return std::nullopt;
    // Midnight of the date and of the next one; where a zone skips midnight, ICU resolves to the
    // first instant of the day.
    calendar.clear();
    calendar.set(UCAL_EXTENDED_YEAR, civil->year);
    calendar.set(UCAL_MONTH, civil->month - 1);
    calendar.set(UCAL_DATE, civil->day);
    const double start = calendar.getTime(status) / 1000.0;
    calendar.add(UCAL_DATE, 1, status);
    const double end = calendar.getTime(status) / 1000.0;
    if (U_FAILURE(status) || !(end > instant) || !(start <= instant)) return std::nullopt;
    return Day{start, end};
}

std::string CalendarZone::label(double instant) const {
    const TimeZoneInfo info{identifier_, [zone = *this](double at) { return zone.offsetAt(at); }};
    return CaseConfiguration::timezoneID(info, instant);
}
