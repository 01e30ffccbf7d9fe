#include "CorvexKit/DisplayLayoutMath.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>

namespace DisplayLayoutMath {
namespace {

using IdentitySet = std::set<std::string>;

IdentitySet identitiesOf(const DisplayArrangement& displays) {
    IdentitySet out;
    for (const DisplayLayoutRect& d : displays) out.insert(d.identity);
    return out;
}

const DisplayLayoutRect* firstWithIdentity(const DisplayArrangement& displays, const std::string& identity) {
    for (const DisplayLayoutRect& d : displays)
        if (d.identity == identity) return &d;
    return nullptr;
}

std::optional<std::string> firstMainIdentity(const DisplayArrangement& displays) {
    for (const DisplayLayoutRect& d : displays)
        if (d.isMain) return d.identity;
    return std::nullopt;
}

bool withinTolerance(int32_t a, int32_t b, int32_t tolerance) {
    return std::llabs(int64_t(a) - int64_t(b)) <= int64_t(tolerance);
}

// Equal lengths, equal identity sets, and each rectangle of a within the tolerance of the first
// same-identity rectangle of b.
bool positionsMatch(const DisplayArrangement& a, const DisplayArrangement& b, int32_t tolerance) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    if (identitiesOf(a) != identitiesOf(b)) return false;
    for (const DisplayLayoutRect& ra : a) {
        const DisplayLayoutRect* rb = firstWithIdentity(b, ra.identity);
        if (!rb || !withinTolerance(ra.x, rb->x, tolerance) || !withinTolerance(ra.y, rb->y, tolerance)) return false;
    }
    return true;
}

// The first rectangle with the smallest identity (byte order).
const DisplayLayoutRect* reference(const DisplayArrangement& displays) {
    const DisplayLayoutRect* ref = nullptr;
    for (const DisplayLayoutRect& d : displays)
        if (!ref || d.identity < ref->identity) ref = &d;
    return ref;
}

std::string decimal(uint32_t value) { return std::to_string(value); }

}  // namespace

std::map<uint32_t, std::string> disambiguatedIdentities(const std::vector<DisplayIdentityInput>& inputs) {
    std::vector<std::string> names;
    std::vector<bool> hardwareForm;
    names.reserve(inputs.size());
    for (const DisplayIdentityInput& in : inputs) {
        const bool hardware = in.vendor != 0 || in.model != 0 || in.serial != 0;
        hardwareForm.push_back(hardware);
        names.push_back(hardware ? decimal(in.vendor) + "-" + decimal(in.model) + "-" + decimal(in.serial)
                                 : "id:" + decimal(in.displayID));
    }
    auto counts = [&] {
        std::map<std::string, int> c;
        for (const std::string& n : names) ++c[n];
        return c;
    };
    const std::map<std::string, int> baseCounts = counts();
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (hardwareForm[i] && (inputs[i].serial == 0 || baseCounts.at(names[i]) > 1))
            names[i] += "#u" + decimal(inputs[i].unitNumber);
    }
    const std::map<std::string, int> unitCounts = counts();
    std::vector<std::string> finalNames = names;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (unitCounts.at(names[i]) > 1) finalNames[i] += "#d" + decimal(inputs[i].displayID);

    std::map<uint32_t, std::string> out;
    for (size_t i = 0; i < inputs.size(); ++i) out[inputs[i].displayID] = finalNames[i];
    return out;
}

bool permitsLayoutChanges(const std::vector<DisplayIdentityInput>& inputs) {
    auto knownVirtual = [](const DisplayIdentityInput& in) {
        return (in.vendor == 0x756E6B6E && in.model == 0x76697274) ||  // "unkn" / "virt"
               (in.vendor == 0x6161706C && in.model == 0x1234) ||      // "aapl" / 4660
               in.isOwnVirtualDisplay();
    };
    return std::any_of(inputs.begin(), inputs.end(), [&](const DisplayIdentityInput& in) { return !knownVirtual(in); });
}

DisplayArrangement translateSoOriginIsZero(const DisplayArrangement& displays, const std::string& mainIdentity) {
    const DisplayLayoutRect* main = firstWithIdentity(displays, mainIdentity);
    if (!main) return displays;
    const int32_t dx = wrappingSub(0, main->x);
    const int32_t dy = wrappingSub(0, main->y);
    DisplayArrangement out;
    out.reserve(displays.size());
    for (const DisplayLayoutRect& d : displays) {
        DisplayLayoutRect moved = d.offsetBy(dx, dy);
        moved.isMain = d.identity == mainIdentity;
        out.push_back(std::move(moved));
    }
    return out;
}

DisplayLayoutRect placeNonOverlappingToRight(const DisplayLayoutRect& anchor, int32_t width, int32_t height,
                                             const DisplayArrangement& obstacles, const std::string& identity) {
    DisplayLayoutRect candidate{identity, anchor.maxX(), anchor.y, width, height, false};
    for (int move = 0; move < 64; ++move) {
        bool blocked = false;
        int32_t rightmost = 0;
        for (const DisplayLayoutRect& o : obstacles) {
            if (!o.intersects(candidate)) continue;
            rightmost = blocked ? std::max(rightmost, o.maxX()) : o.maxX();
            blocked = true;
        }
        if (!blocked) break;
        candidate.x = rightmost > candidate.x ? rightmost : wrappingAdd(candidate.x, std::max(width, int32_t(1)));
    }
    return candidate;
}

DisplayArrangement layoutMakingVirtualMain(const DisplayArrangement& physical, const std::string& virtualIdentity,
                                           int32_t virtualWidth, int32_t virtualHeight,
                                           const std::optional<std::string>& previousMainIdentity) {
    const DisplayLayoutRect* anchor = previousMainIdentity ? firstWithIdentity(physical, *previousMainIdentity) : nullptr;
    if (!anchor) {
        if (physical.empty()) return {DisplayLayoutRect{virtualIdentity, 0, 0, virtualWidth, virtualHeight, true}};
        auto main = std::find_if(physical.begin(), physical.end(), [](const DisplayLayoutRect& d) { return d.isMain; });
        anchor = main != physical.end() ? &*main : &physical.front();
    }
    DisplayLayoutRect virtualRect =
        placeNonOverlappingToRight(*anchor, virtualWidth, virtualHeight, physical, virtualIdentity);
    DisplayArrangement out;
    out.reserve(physical.size() + 1);
    for (DisplayLayoutRect d : physical) {
        d.isMain = false;
        out.push_back(std::move(d));
    }
    virtualRect.isMain = true;
    out.push_back(std::move(virtualRect));
    return translateSoOriginIsZero(out, virtualIdentity);
}

DisplayArrangement canonicalRelative(const DisplayArrangement& displays) {
    const DisplayLayoutRect* ref = reference(displays);
    if (!ref) return {};
    const int32_t dx = wrappingSub(0, ref->x);
    const int32_t dy = wrappingSub(0, ref->y);
    DisplayArrangement out;
    out.reserve(displays.size());
    for (const DisplayLayoutRect& d : displays) out.push_back(d.offsetBy(dx, dy));
    std::stable_sort(out.begin(), out.end(),
                     [](const DisplayLayoutRect& a, const DisplayLayoutRect& b) { return a.identity < b.identity; });
    return out;
}

bool relativeMatches(const DisplayArrangement& a, const DisplayArrangement& b, int32_t tolerance) {
    return positionsMatch(canonicalRelative(a), canonicalRelative(b), tolerance);
}

bool relativeMatchesOnCommon(const DisplayArrangement& a, const DisplayArrangement& b, int32_t tolerance) {
    const IdentitySet inA = identitiesOf(a);
    const IdentitySet inB = identitiesOf(b);
    IdentitySet common;
    std::set_intersection(inA.begin(), inA.end(), inB.begin(), inB.end(), std::inserter(common, common.end()));
    if (common.size() < 2) return true;
    auto onlyCommon = [&](const DisplayArrangement& list) {
        DisplayArrangement out;
        for (const DisplayLayoutRect& d : list)
            if (common.count(d.identity)) out.push_back(d);
        return out;
    };
    return relativeMatches(onlyCommon(a), onlyCommon(b), tolerance);
}

bool layoutsMatch(const DisplayArrangement& a, const DisplayArrangement& b, int32_t positionTolerance) {
    return positionsMatch(a, b, positionTolerance);
}

DisplayArrangement physicalLayoutForVirtualPlacement(const std::optional<DisplayArrangement>& beforeDestroy,
                                                     const DisplayArrangement& current, int32_t tolerance) {
    if (!beforeDestroy || beforeDestroy->empty() || current.empty() || beforeDestroy->size() != current.size() ||
        identitiesOf(*beforeDestroy) != identitiesOf(current) || relativeMatches(*beforeDestroy, current, tolerance))
        return current;
    const std::string ref = reference(*beforeDestroy)->identity;
    const DisplayLayoutRect* before = firstWithIdentity(*beforeDestroy, ref);
    const DisplayLayoutRect* now = firstWithIdentity(current, ref);
    const int32_t dx = wrappingSub(now->x, before->x);
    const int32_t dy = wrappingSub(now->y, before->y);
    IdentitySet mainSet;
    for (const DisplayLayoutRect& d : current)
        if (d.isMain) mainSet.insert(d.identity);
    DisplayArrangement out;
    out.reserve(beforeDestroy->size());
    for (const DisplayLayoutRect& d : *beforeDestroy) {
        DisplayLayoutRect moved = d.offsetBy(dx, dy);
        moved.isMain = mainSet.count(d.identity) > 0;
        out.push_back(std::move(moved));
    }
    return out;
}

DisplayArrangement resolveRestoreLayout(const DisplayArrangement& preConnect, const DisplayArrangement& beforeDestroy,
                                        const DisplayArrangement& afterDestroy, bool userChangedMain,
                                        int32_t positionTolerance) {
    const bool unchanged = relativeMatchesOnCommon(beforeDestroy, afterDestroy, positionTolerance);
    const IdentitySet present = identitiesOf(afterDestroy);
    const std::optional<std::string> preMain = firstMainIdentity(preConnect);
    std::optional<std::string> nowMain = firstMainIdentity(beforeDestroy);
    if (!nowMain) nowMain = firstMainIdentity(afterDestroy);

    if (unchanged) {
        if (userChangedMain) return afterDestroy;
        if (preMain && present.count(*preMain)) return translateSoOriginIsZero(afterDestroy, *preMain);
        return afterDestroy;
    }

    DisplayArrangement kept;
    for (const DisplayLayoutRect& d : preConnect)
        if (present.count(d.identity)) kept.push_back(d);
    if (kept.empty()) return afterDestroy;
    const IdentitySet keptIds = identitiesOf(kept);

    std::string mainIdentity = kept.front().identity;
    if (userChangedMain && nowMain && keptIds.count(*nowMain))
        mainIdentity = *nowMain;
    else if (preMain && keptIds.count(*preMain))
        mainIdentity = *preMain;

    // Displays connected since the session began go right of the main display, without overlap.
    DisplayArrangement list = kept;
    for (const DisplayLayoutRect& d : afterDestroy) {
        if (keptIds.count(d.identity)) continue;
        const DisplayLayoutRect* anchor = firstWithIdentity(list, mainIdentity);
        const DisplayLayoutRect anchorCopy = anchor ? *anchor : list.front();
        list.push_back(placeNonOverlappingToRight(anchorCopy, d.width, d.height, list, d.identity));
    }
    return translateSoOriginIsZero(list, mainIdentity);
}

bool shouldRetryRestoreAfterSettle(const DisplayArrangement& applied, const DisplayArrangement& observed,
                                   const DisplayArrangement& systemScrambledAfterDestroy, int32_t positionTolerance) {
    if (layoutsMatch(applied, observed, positionTolerance)) return false;
    if (identitiesOf(applied) != identitiesOf(observed)) return true;
    return relativeMatches(systemScrambledAfterDestroy, observed, positionTolerance);
}

bool userChangedMainAwayFromVirtual(const DisplayArrangement& displays, const std::string& virtualIdentity,
                                    bool virtualWasMadeMain) {
    if (!virtualWasMadeMain) return false;
    const DisplayLayoutRect* virtualRect = firstWithIdentity(displays, virtualIdentity);
    if (!virtualRect || virtualRect->isMain) return false;
    return std::any_of(displays.begin(), displays.end(), [&](const DisplayLayoutRect& d) {
        return d.identity != virtualIdentity && d.isMain;
    });
}

SnapshotInterruptAction snapshotActionOnInterrupt(bool restoreApplied, bool restorePending) {
    if (restoreApplied) return SnapshotInterruptAction::discardSnapshot;
    if (restorePending) return SnapshotInterruptAction::keepSnapshotAndRebaseline;
    return SnapshotInterruptAction::none;
}

QuitRestoreAction quitRestoreAction(bool hasSnapshot, bool virtualAlive, bool restorePending, bool restoreApplied) {
    if (!hasSnapshot) return QuitRestoreAction::none;
    if (virtualAlive) return QuitRestoreAction::teardownThenRestore;
    if (restorePending && !restoreApplied) return QuitRestoreAction::restoreNow;
    return QuitRestoreAction::none;
}

}  // namespace DisplayLayoutMath
