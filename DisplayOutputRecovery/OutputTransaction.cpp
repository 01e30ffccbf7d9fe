#include "DisplayOutputRecovery/OutputTransaction.h"

#include "DisplayOutputRecovery/OutputTopology.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

using Groups = std::map<std::string, std::vector<const DisplayEntry*>>;

Groups candidatesByUUID(const std::vector<DisplayEntry>& active) {
    Groups groups;
    for (const DisplayEntry& e : active) {
        if (OutputTopology::isCandidate(e)) groups[e.uuid].push_back(&e);
    }
    return groups;
}

const OutputRecord::Target* mainTarget(const OutputRecord& record) {
    for (const auto& t : record.targets) {
        if (t.origin == OutputPoint{0, 0}) return &t;
    }
    return nullptr;
}

}  // namespace

OutputResult<void> OutputTransaction::disable(const OutputRequest& request) {
    const auto existing = journal_->load();
    if (!existing) return existing.fault();
    if (existing.value()) return OutputFault::invalidTopology();  // a switch-off not yet undone blocks a new one
    const auto active = driver_->active();
    if (!active) return active.fault();
    const auto record = OutputRecord::make(request, *active, driver_->boot());
    if (!record) return OutputFault::invalidTopology();
    if (auto saved = journal_->save(*record); !saved) return saved;
    // The driver's configuration is all or nothing: on failure nothing changed, and the kept journal
    // lets restore work exactly as after a successful switch-off.
    return driver_->turnOff(record->targets, request.virtualID);
}

OutputResult<bool> OutputTransaction::restore() {
    const auto loaded = journal_->load();
    if (!loaded) return loaded.fault();
    if (!loaded.value()) return true;
    const OutputRecord& record = *loaded.value();
    const std::string boot = driver_->boot();
    if (boot.empty()) return OutputFault::unavailable();
    if (record.boot != boot) {
        // Recorded in an earlier boot: every output came back with the restart.
        if (auto cleared = journal_->clear(); !cleared) return cleared.fault();
        return true;
    }

    const auto before = driver_->active();
    if (!before) return before.fault();
    for (const auto& target : record.targets) {
        const bool shown = std::any_of(before->begin(), before->end(),
                                       [&](const DisplayEntry& e) { return e.uuid == target.uuid; });
        // A failure is retried at the next step; a display already on answers invalidTopology.
        if (!shown) (void)driver_->enable(target);
    }

    const auto after = driver_->active();
    if (!after) return after.fault();
    const Groups groups = candidatesByUUID(*after);
    const OutputRecord::Target* main = mainTarget(record);
    const uint32_t mainID = driver_->mainID();
    const auto mainGroup = main ? groups.find(main->uuid) : groups.end();
    const bool mainBack = mainGroup != groups.end() && mainGroup->second.front()->id == mainID;

    size_t present = 0;
    bool misplaced = false;
    for (const auto& target : record.targets) {
        const auto group = groups.find(target.uuid);
        if (group == groups.end() || group->second.size() != 1) continue;
        ++present;
        if (group->second.front()->bounds.origin() != target.origin) misplaced = true;
    }
    if (misplaced || (!mainBack && present > 0)) {
        if (auto moved = driver_->restoreOrigins(record, *after); !moved) return moved.fault();
        return false;
    }
    if (!mainBack || present != record.targets.size()) return false;
    if (auto cleared = journal_->clear(); !cleared) return cleared.fault();
    return true;
}

OutputResult<bool> OutputTransaction::physicalMainAvailable(bool requireMissingTarget) {
    const auto loaded = journal_->load();
    if (!loaded) return loaded.fault();
    if (!loaded.value()) return false;
    const OutputRecord& record = *loaded.value();
    if (record.boot != driver_->boot()) return false;
    const auto active = driver_->active();
    if (!active) return active.fault();

    std::set<std::string> recorded;
    for (const auto& t : record.targets) recorded.insert(t.uuid);
    std::set<std::string> shown;
    for (const DisplayEntry& e : *active) {
        if (OutputTopology::isCandidate(e)) shown.insert(e.uuid);
    }
    if (requireMissingTarget && std::includes(shown.begin(), shown.end(), recorded.begin(), recorded.end())) {
        return false;  // every recorded display is on: none is missing
    }
    const uint32_t mainID = driver_->mainID();
    return std::any_of(active->begin(), active->end(), [&](const DisplayEntry& e) {
        return OutputTopology::isCandidate(e) && recorded.count(e.uuid) && e.bounds.origin() == OutputPoint{0, 0} &&
               e.id == mainID;
    });
}
