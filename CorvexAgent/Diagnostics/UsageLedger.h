#pragma once
// The daily usage counts of the opt-in product analytics: one record per calendar day and time zone
// with launches, host and viewer sessions, failed starts, seconds of host, viewer and combined
// activity, and the outcomes and milestones of host sessions. Once-only keys make reconnects and
// repeated reports count once; 15-second activity leases of the live sessions turn elapsed time
// into per-day seconds across midnights and time-zone changes.
//
// A plain value with no locking: UsageTelemetry owns the one instance and changes it only on its
// queue ("app.orvane.daily-usage"). Times are wall-clock seconds since 1970 (`now`) and system
// uptime seconds that stop during sleep (`uptime`). Session ids are canonical upper-case UUID text.

#include "CorvexAgent/Diagnostics/CalendarZone.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

enum class UsageRole { host, viewer };

// "host" / "viewer": the role's text in once-only keys.
std::string_view usageRoleName(UsageRole role);

// What a host session reports beside its activity.
struct HostUsageMilestone {
    enum class Kind { authenticated, ended, firstFrame };
    Kind kind = Kind::firstFrame;
    std::string session;  // authenticated: the logical session id
    int endReason = 0;    // ended: the raw value of the session's end reason

    // The viewer has authenticated (every time, reconnects included).
    static HostUsageMilestone authenticated(std::string logicalSession) {
        return {Kind::authenticated, std::move(logicalSession), 0};
    }
    // An authenticated session closed with this end reason (raw value of the host's CaseControlEnd).
    static HostUsageMilestone ended(int reasonRawValue) { return {Kind::ended, {}, reasonRawValue}; }
    // The session became usable for the first time.
    static HostUsageMilestone firstFrame() { return {Kind::firstFrame, {}, 0}; }
};

// One day's counters: the stored block of a day record and the body of one upload. The eight
// outcome counters are absent only on records read from a file that lacked them; an absent counter
// differs from a present 0.
struct UsageSnapshot {
    std::string day;       // "YYYY-MM-DD"
    std::string timezone;  // the record's time-zone label
    int64_t launches = 0;
    int64_t hostSessions = 0;
    int64_t viewerSessions = 0;
    int64_t failedStarts = 0;
    int64_t hostSeconds = 0;
    int64_t viewerSeconds = 0;
    int64_t activeSeconds = 0;
    std::optional<int64_t> hostUserEnds;
    std::optional<int64_t> viewerUserEnds;
    std::optional<int64_t> suspendedEnds;
    std::optional<int64_t> abnormalEnds;
    std::optional<int64_t> unknownEnds;
    std::optional<int64_t> hostAttempts;
    std::optional<int64_t> hostAuthenticated;
    std::optional<int64_t> hostFirstFrames;

    // Makes the eight outcome counters present (an absent one becomes 0).
    void beginOutcomeCoverage();
    // Counts a host session's end under its reason's outcome counter (raw end-reason value).
    void recordHostEnd(int reasonRawValue);

    // The JSON object (absent counters omitted); the upload body.
    std::string json() const;

    friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};

struct UsageDay {
    UsageSnapshot counts;  // its three seconds fields always stay 0 here
    double hostTime = 0;
    double viewerTime = 0;
    double unionTime = 0;
    std::optional<UsageSnapshot> acknowledged;  // the last snapshot of this day the endpoint accepted
    double lastChanged = 0;                     // wall clock; drives the 30-day pruning

    // `counts` with the seconds derived from the times (truncated).
    UsageSnapshot snapshot() const;
};

class UsageLedger {
public:
    struct Live {
        UsageRole role = UsageRole::host;
        double until = 0;  // uptime at which the lease runs out
    };

    // Ordered by key text, so older dates come first.
    std::map<std::string, UsageDay> days;
    std::map<std::string, double> counted;
    // In memory only: leases by session instance id, and the last checkpoint.
    std::map<std::string, Live> live;
    std::optional<double> lastClock;
    double lastUptime = 0;
    CalendarZone lastZone = CalendarZone::current();

    // Credits the time since the last checkpoint to the live roles and day records, then makes
    // (now, uptime, zone) the checkpoint. True when time was credited.
    bool advance(double now, double uptime, const CalendarZone& zone);
    // A live session's activity report; true when the instance had no lease before.
    bool activity(UsageRole role, const std::string& logical, const std::string& instance, double now, double uptime,
                  const CalendarZone& zone);
    void launched(double now, const CalendarZone& zone);
    void hostMilestone(const HostUsageMilestone& milestone, double now, const CalendarZone& zone);
    void end(const std::string& instance);
    void failure(UsageRole role, const std::string& logical, double now, const CalendarZone& zone);
    // Drops day records and once-only keys unchanged for more than 30 days; true when any went.
    bool prune(double now);

    // Finds or creates the record of `date`'s calendar day in `zone`, lets `body` change it and
    // stamps it. Does nothing when the calendar has no date for it.
    void withDay(double date, const CalendarZone& zone, const std::function<void(UsageDay&)>& body);

    // "YYYY-MM-DD|label" of `date` in `zone`.
    static std::optional<std::string> dayKey(double date, const CalendarZone& zone);

    // The stored form ("days" and "counted"; dates as seconds since 2001-01-01 UTC).
    std::string encode() const;
    // Nothing when the text is not a complete ledger file; leases and checkpoint start empty.
    static std::optional<UsageLedger> decode(std::string_view text);
};
