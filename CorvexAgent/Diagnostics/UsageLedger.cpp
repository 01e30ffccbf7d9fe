#include "CorvexAgent/Diagnostics/UsageLedger.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

using Json = nlohmann::json;

namespace {

constexpr double leaseSeconds = 15;
constexpr double keepSeconds = 2'592'000;  // 30 days
// The file's dates count from 2001-01-01 00:00:00 UTC.
constexpr double referenceDateOffset = 978'307'200;

// The snapshot's optional outcome counters, in field order, by JSON name.
struct OutcomeField {
    const char* name;
    std::optional<int64_t> UsageSnapshot::*member;
};
constexpr OutcomeField outcomeFields[] = {
    {"hostUserEnds", &UsageSnapshot::hostUserEnds},   {"viewerUserEnds", &UsageSnapshot::viewerUserEnds},
    {"suspendedEnds", &UsageSnapshot::suspendedEnds}, {"abnormalEnds", &UsageSnapshot::abnormalEnds},
    {"unknownEnds", &UsageSnapshot::unknownEnds},     {"hostAttempts", &UsageSnapshot::hostAttempts},
    {"hostAuthenticated", &UsageSnapshot::hostAuthenticated}, {"hostFirstFrames", &UsageSnapshot::hostFirstFrames},
};

struct CounterField {
    const char* name;
    int64_t UsageSnapshot::*member;
};
constexpr CounterField counterFields[] = {
    {"launches", &UsageSnapshot::launches},         {"hostSessions", &UsageSnapshot::hostSessions},
    {"viewerSessions", &UsageSnapshot::viewerSessions}, {"failedStarts", &UsageSnapshot::failedStarts},
    {"hostSeconds", &UsageSnapshot::hostSeconds},   {"viewerSeconds", &UsageSnapshot::viewerSeconds},
    {"activeSeconds", &UsageSnapshot::activeSeconds},
};

Json snapshotJson(const UsageSnapshot& s) {
    Json out = Json::object();
    out["day"] = s.day;
    out["timezone"] = s.timezone;
    for (const auto& field : counterFields) out[field.name] = s.*field.member;
    for (const auto& field : outcomeFields) {
        if (s.*field.member) out[field.name] = *(s.*field.member);
    }
    return out;
}

// Integral JSON numbers within 64 bits; a float counts only when it holds an exact integer.
std::optional<int64_t> readInt(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return int64_t(d);
    }
    return std::nullopt;
}

std::optional<double> readNumber(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<UsageSnapshot> readSnapshot(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    UsageSnapshot s;
    const auto day = object.find("day");
    const auto zone = object.find("timezone");
    if (day == object.end() || !day->is_string() || zone == object.end() || !zone->is_string()) return std::nullopt;
    s.day = day->get<std::string>();
    s.timezone = zone->get<std::string>();
    for (const auto& field : counterFields) {
        const auto it = object.find(field.name);
        if (it == object.end()) return std::nullopt;
        const auto value = readInt(*it);
        if (!value) return std::nullopt;
        s.*field.member = *value;
    }
    for (const auto& field : outcomeFields) {
        const auto it = object.find(field.name);
        if (it == object.end() || it->is_null()) continue;
        const auto value = readInt(*it);
        if (!value) return std::nullopt;
        s.*field.member = *value;
    }
    return s;
}

int64_t truncated(double seconds) {
    if (!(seconds > 0)) return 0;
    if (seconds >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return int64_t(seconds);
}

}  // namespace

std::string_view usageRoleName(UsageRole role) { return role == UsageRole::host ? "host" : "viewer"; }

void UsageSnapshot::beginOutcomeCoverage() {
    for (const auto& field : outcomeFields) {
        if (!(this->*field.member)) this->*field.member = 0;
    }
}

void UsageSnapshot::recordHostEnd(int reasonRawValue) {
    beginOutcomeCoverage();
    std::optional<int64_t>* counter = &unknownEnds;  // peerClosed, cancelled, other and unknown values
    switch (reasonRawValue) {
    case 1:  // transportFailure
    case 2:  // corrupt
    case 5:  // heartbeatTimeout
        counter = &abnormalEnds;
        break;
    case 4: counter = &hostUserEnds; break;    // hostStop
    case 7: counter = &viewerUserEnds; break;  // viewerStop
    case 8:                                    // viewerSuspended
    case 9:                                    // viewerReconfigured
        counter = &suspendedEnds;
        break;
    default: break;
    }
    **counter += 1;
}

std::string UsageSnapshot::json() const { return snapshotJson(*this).dump(); }

UsageSnapshot UsageDay::snapshot() const {
    UsageSnapshot out = counts;
    out.hostSeconds = truncated(hostTime);
    out.viewerSeconds = truncated(viewerTime);
    const int64_t both = out.hostSeconds > std::numeric_limits<int64_t>::max() - out.viewerSeconds
                             ? std::numeric_limits<int64_t>::max()
                             : out.hostSeconds + out.viewerSeconds;
    out.activeSeconds = std::min(both, truncated(unionTime));
    return out;
}

std::optional<std::string> UsageLedger::dayKey(double date, const CalendarZone& zone) {
    const auto civil = zone.date(date);
    if (!civil) return std::nullopt;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", civil->year, civil->month, civil->day);
    return std::string(text) + "|" + zone.label(date);
}

void UsageLedger::withDay(double date, const CalendarZone& zone, const std::function<void(UsageDay&)>& body) {
    const auto key = dayKey(date, zone);
    if (!key) return;
    auto it = days.find(*key);
    if (it == days.end()) {
        UsageDay record;
        record.counts.day = key->substr(0, key->find('|'));
        record.counts.timezone = key->substr(key->find('|') + 1);
        record.counts.beginOutcomeCoverage();
        record.lastChanged = date;
        it = days.emplace(*key, std::move(record)).first;
    }
    body(it->second);
    it->second.lastChanged = date;
}

bool UsageLedger::advance(double now, double uptime, const CalendarZone& zone) {
    const auto moveCheckpoint = [&] {
        lastClock = now;
        lastUptime = uptime;
        lastZone = zone;
    };
    if (!lastClock || live.empty()) {
        moveCheckpoint();
        return false;
    }
    const double elapsed = std::min(uptime - lastUptime, now - *lastClock);
    if (!(elapsed > 0)) {
        moveCheckpoint();
        return false;
    }
    // Each role is credited from the checkpoint until its latest lease runs out, at most until now;
    // several sessions of one role count once.
    double hostUntil = -std::numeric_limits<double>::infinity();
    double viewerUntil = hostUntil;
    for (const auto& [instance, lease] : live) {
        double& until = lease.role == UsageRole::host ? hostUntil : viewerUntil;
        until = std::max(until, lease.until);
    }
    const auto creditOf = [&](double until) {
        if (until == -std::numeric_limits<double>::infinity()) until = lastUptime;
        return std::min(elapsed, std::max(0.0, until - lastUptime));
    };
    const double hostCredit = creditOf(hostUntil);
    const double viewerCredit = creditOf(viewerUntil);
    const double unionCredit = std::max(hostCredit, viewerCredit);

    // The whole interval is attributed in the zone of the last checkpoint, slice by calendar day.
    const CalendarZone sliceZone = lastZone;
    const double start = *lastClock;
    bool coveredFirstSlice = false;
    if (unionCredit > 0) {
        double offset = 0;
        for (;;) {
            const double cursor = start + offset;
            const auto day = sliceZone.day(cursor);
            if (!day) break;
            const double dayEnd = day->end - start;
            const double sliceEnd = std::min(dayEnd, unionCredit);
            if (sliceEnd <= offset) break;
            if (const auto key = dayKey(cursor, sliceZone)) {
                auto it = days.find(*key);
                if (it == days.end()) {
                    withDay(cursor, sliceZone, [](UsageDay&) {});
                    it = days.find(*key);
                }
                UsageDay& record = it->second;
                record.hostTime += std::max(0.0, std::min(sliceEnd, hostCredit) - offset);
                record.viewerTime += std::max(0.0, std::min(sliceEnd, viewerCredit) - offset);
                record.unionTime += sliceEnd - offset;
                record.lastChanged = cursor;
            }
            coveredFirstSlice = true;
            if (dayEnd < unionCredit) {
                offset = dayEnd;
            } else {
                break;
            }
        }
    }
    moveCheckpoint();
    return unionCredit > 0 && coveredFirstSlice;
}

bool UsageLedger::activity(UsageRole role, const std::string& logical, const std::string& instance, double now,
                           double uptime, const CalendarZone& zone) {
    advance(now, uptime, zone);
    const bool isNew = live.count(instance) == 0;
    live[instance] = Live{role, uptime + leaseSeconds};
    const std::string key = std::string(usageRoleName(role)) + logical;
    if (counted.count(key) == 0) {
        withDay(now, zone, [role](UsageDay& d) {
            (role == UsageRole::host ? d.counts.hostSessions : d.counts.viewerSessions) += 1;
        });
    }
    counted[key] = now;
    return isNew;
}

void UsageLedger::launched(double now, const CalendarZone& zone) {
    withDay(now, zone, [](UsageDay& d) { d.counts.launches += 1; });
}

void UsageLedger::hostMilestone(const HostUsageMilestone& milestone, double now, const CalendarZone& zone) {
    switch (milestone.kind) {
    case HostUsageMilestone::Kind::authenticated: {
        const std::string key = "hostAuth:" + milestone.session;
        const bool first = counted.count(key) == 0;
        counted[key] = now;
        withDay(now, zone, [first](UsageDay& d) {
            d.counts.beginOutcomeCoverage();
            *d.counts.hostAuthenticated += 1;
            if (first) *d.counts.hostAttempts += 1;
        });
        break;
    }
    case HostUsageMilestone::Kind::firstFrame:
        withDay(now, zone, [](UsageDay& d) {
            d.counts.beginOutcomeCoverage();
            *d.counts.hostFirstFrames += 1;
        });
        break;
    case HostUsageMilestone::Kind::ended:
        withDay(now, zone, [reason = milestone.endReason](UsageDay& d) { d.counts.recordHostEnd(reason); });
        break;
    }
}

void UsageLedger::end(const std::string& instance) { live.erase(instance); }

void UsageLedger::failure(UsageRole role, const std::string& logical, double now, const CalendarZone& zone) {
    const std::string sessionKey = std::string(usageRoleName(role)) + logical;
    if (counted.count(sessionKey)) return;
    const std::string failureKey = "failure" + sessionKey;
    if (counted.count(failureKey)) return;
    counted[failureKey] = now;
    withDay(now, zone, [](UsageDay& d) { d.counts.failedStarts += 1; });
}

bool UsageLedger::prune(double now) {
    const double cutoff = now - keepSeconds;
    const size_t before = days.size() + counted.size();
    std::erase_if(days, [cutoff](const auto& entry) { return !(entry.second.lastChanged >= cutoff); });
    std::erase_if(counted, [cutoff](const auto& entry) { return !(entry.second >= cutoff); });
    return days.size() + counted.size() != before;
}

std::string UsageLedger::encode() const {
    Json daysJson = Json::object();
    for (const auto& [key, record] : days) {
        Json d = Json::object();
        d["counts"] = snapshotJson(record.counts);
        d["hostTime"] = record.hostTime;
        d["viewerTime"] = record.viewerTime;
        d["unionTime"] = record.unionTime;
        if (record.acknowledged) d["acknowledged"] = snapshotJson(*record.acknowledged);
        d["lastChanged"] = record.lastChanged - referenceDateOffset;
        daysJson[key] = std::move(d);
    }
    Json countedJson = Json::object();
    for (const auto& [key, date] : counted) countedJson[key] = date - referenceDateOffset;
    return Json{{"days", std::move(daysJson)}, {"counted", std::move(countedJson)}}.dump();
}

std::optional<UsageLedger> UsageLedger::decode(std::string_view text) {
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    const auto daysIt = root.find("days");
    const auto countedIt = root.find("counted");
    if (daysIt == root.end() || !daysIt->is_object() || countedIt == root.end() || !countedIt->is_object()) {
        return std::nullopt;
    }
    UsageLedger ledger;
    for (const auto& [key, value] : daysIt->items()) {
        if (!value.is_object()) return std::nullopt;
        UsageDay record;
        const auto counts = value.find("counts");
        if (counts == value.end()) return std::nullopt;
        auto snapshot = readSnapshot(*counts);
        const auto host = readNumber(value, "hostTime");
        const auto viewer = readNumber(value, "viewerTime");
        const auto both = readNumber(value, "unionTime");
        const auto changed = readNumber(value, "lastChanged");
        if (!snapshot || !host || !viewer || !both || !changed) return std::nullopt;
        record.counts = std::move(*snapshot);
        record.hostTime = *host;
        record.viewerTime = *viewer;
        record.unionTime = *both;
        record.lastChanged = *changed + referenceDateOffset;
        const auto acknowledged = value.find("acknowledged");
        if (acknowledged != value.end() && !acknowledged->is_null()) {
            record.acknowledged = readSnapshot(*acknowledged);
            if (!record.acknowledged) return std::nullopt;
        }
        ledger.days.emplace(key, std::move(record));
    }
    for (const auto& [key, value] : countedIt->items()) {
        if (!value.is_number()) return std::nullopt;
        ledger.counted.emplace(key, value.get<double>() + referenceDateOffset);
    }
    return ledger;
}
