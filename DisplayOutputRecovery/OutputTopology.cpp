#include "DisplayOutputRecovery/OutputTopology.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace OutputTopology {
namespace {

int32_t clamped(double v) {
    if (std::isnan(v)) return 0;
    if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(v);
}

}  // namespace

bool isCandidate(const DisplayEntry& e) { return e.physical && !e.orvane && !e.mirrored; }

bool canTurnOff(const std::vector<DisplayEntry>& active, const std::vector<OutputRecord::Target>& targets,
                uint32_t virtualID) {
    if (active.size() != targets.size() + 1) return false;
    const bool virtualOK = std::any_of(active.begin(), active.end(), [&](const DisplayEntry& e) {
        return e.id == virtualID && e.orvane && !e.mirrored;
    });
    if (!virtualOK) return false;
    return std::all_of(targets.begin(), targets.end(), [&](const OutputRecord::Target& t) {
        return std::any_of(active.begin(), active.end(), [&](const DisplayEntry& e) {
            return e.id == t.id && e.uuid == t.uuid && e.physical && !e.mirrored;
        });
    });
}

OutputResult<uint32_t> enableID(const OutputRecord::Target& target,
                                const std::function<uint32_t(const std::string&)>& idForUUID,
                                const std::function<std::optional<std::string>(uint32_t)>& uuidOf) {
    if (!isUUIDText(target.uuid)) return OutputFault::invalidTopology();
    uint32_t id = target.id;
    if (const uint32_t current = idForUUID(target.uuid); current != 0 && uuidOf(current) == target.uuid) {
        id = current;  // the display got a new id while it was off
    }
    if (const auto uuid = uuidOf(id); uuid && *uuid != target.uuid) return OutputFault::invalidTopology();
    return id;
}

std::vector<OriginMove> restoreMoves(const OutputRecord& record, const std::vector<DisplayEntry>& active) {
    std::map<std::string, std::vector<const DisplayEntry*>> byUUID;
    for (const DisplayEntry& e : active) byUUID[e.uuid].push_back(&e);

    struct Pair {
        const DisplayEntry* entry;
        OutputPoint origin;
    };
    std::vector<Pair> matched;
    for (const OutputRecord::Target& t : record.targets) {
        const auto group = byUUID.find(t.uuid);
        if (group == byUUID.end() || group->second.size() != 1) continue;
        const DisplayEntry* e = group->second.front();
        if (isCandidate(*e)) matched.push_back({e, t.origin});
    }
    const bool mainRecorded =
        std::any_of(matched.begin(), matched.end(), [](const Pair& p) { return p.origin == OutputPoint{0, 0}; });
    if (!mainRecorded) return {};

    const auto virtualEntry = std::find_if(active.begin(), active.end(), [&](const DisplayEntry& e) {
        return e.uuid == record.virtualUUID && e.orvane && !e.mirrored;
    });
    // Park ours right of every display, both as they stand now and as they will stand.
    double parkX = 0;
    for (const DisplayEntry& e : active) parkX = std::max(parkX, e.bounds.x + e.bounds.width);
    for (const Pair& p : matched) parkX = std::max(parkX, p.origin.x + p.entry->bounds.width);

    std::vector<OriginMove> moves;
    if (virtualEntry != active.end() && virtualEntry->bounds.origin() == OutputPoint{0, 0}) {
        moves.push_back({virtualEntry->id, clamped(std::ceil(parkX)), 0});
    }
    for (const Pair& p : matched) moves.push_back({p.entry->id, clamped(p.origin.x), clamped(p.origin.y)});
    return moves;
}

std::vector<OriginMove> parkedTouching(std::vector<OriginMove> moves, const std::vector<DisplayEntry>& active) {
    if (moves.empty()) return moves;
    const auto parked = std::find_if(active.begin(), active.end(),
                                     [&](const DisplayEntry& e) { return e.id == moves.front().id && e.orvane; });
    if (parked == active.end()) return moves;
    double right = 0, top = 0;
    bool any = false;
    for (const DisplayEntry& e : active) {
        if (e.id == parked->id) continue;
        OutputPoint origin = e.bounds.origin();
        for (const OriginMove& m : moves) {
            if (m.id == e.id) origin = {double(m.x), double(m.y)};
        }
        if (!any || origin.x + e.bounds.width > right) {
            right = origin.x + e.bounds.width;
            top = origin.y;
            any = true;
        }
    }
    if (!any) return moves;
    moves.front().x = clamped(std::ceil(right));
    moves.front().y = clamped(top);
    return moves;
}

}  // namespace OutputTopology
