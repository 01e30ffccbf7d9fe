#include "CorvexAgent/Display/SessionDisplayArrangement.h"

#include "CorvexAgent/Display/DisplayTarget.h"
#include "DisplayOutputRecovery/WindowRescue.h"
#include "CorvexKit/DisplaySessionRecovery.h"
#include "Platform/Core/AppInfo.h"
#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Paths.h"

#include <cmath>

namespace {

constexpr const char* kCategory = "DisplayArrangement";
constexpr size_t kMaxDisplays = 16;

const DisplayLayoutRect* firstMain(const DisplayArrangement& layout)
{
    for (const auto& rect : layout) {
        if (rect.isMain) return &rect;
    }
    return nullptr;
}

std::string folderOf(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> SessionDisplayArrangement::defaultRecordPath()
{
    const std::string support = Paths::applicationSupport();
    if (support.empty()) return std::nullopt;
    std::string bundle = AppInfo::bundleIdentifier();
    if (bundle.empty()) bundle = "com.ambrel.corvex.agent";
    return Paths::join(Paths::join(support, bundle), kRecordFileName);
}

std::vector<DisplayLayoutMath::DisplayIdentityInput> SessionDisplayArrangement::displayInputs(DisplaySystem* displays)
{
    std::vector<DisplayLayoutMath::DisplayIdentityInput> inputs;
    if (!displays) return inputs;
    auto active = displays->activeDisplays();
    if (!active) return inputs;
    for (const auto& d : *active) {
        if (inputs.size() == kMaxDisplays) break;
        // X has no unit numbers; equal monitors are told apart by their display id.
        inputs.push_back({d.id, d.vendor, d.model, d.serial, 0});
    }
    return inputs;
}

std::vector<SessionDisplayArrangement::ActiveDisplay> SessionDisplayArrangement::activeDisplays(DisplaySystem* displays)
{
    auto inputs = displayInputs(displays);
    auto identities = DisplayLayoutMath::disambiguatedIdentities(inputs);
    std::vector<ActiveDisplay> result;
    for (const auto& input : inputs) {
        auto found = identities.find(input.displayID);
        std::string identity =
            found != identities.end() ? found->second : "id:" + std::to_string(input.displayID);
        result.push_back({input.displayID, identity, input.isOwnVirtualDisplay()});
    }
    return result;
}

SessionDisplayArrangement::PhysicalLayout SessionDisplayArrangement::capturePhysical(DisplaySystem* displays)
{
    PhysicalLayout layout;
    if (!displays) return layout;
    for (const auto& active : activeDisplays(displays)) {
        if (active.isOwnVirtual) continue;
        auto d = displays->display(active.id);
        if (!d || !d->active) continue;
        DisplayLayoutRect rect;
        rect.identity = active.identity;
        rect.x = d->bounds.x;
        rect.y = d->bounds.y;
        // The bounds, not the mode: a rotated output's mode is the unrotated size, and positions and
        // sizes must be in the same unit for the layout maths.
        rect.width = d->bounds.width;
        rect.height = d->bounds.height;
        rect.isMain = d->main;
        layout.rects.push_back(rect);
        layout.idMap[active.identity] = active.id;
    }
    return layout;
}

std::string SessionDisplayArrangement::identityKey(DisplaySystem* displays, DisplayID id)
{
    for (const auto& active : activeDisplays(displays)) {
        if (active.id == id) return active.identity;
    }
    return "id:" + std::to_string(id);
}

SessionDisplayArrangement::SessionDisplayArrangement(Environment environment) : env_(std::move(environment)) {}

SessionDisplayArrangement::~SessionDisplayArrangement()
{
    safety_->close();
    if (restoreWork_) restoreWork_->cancel();
    if (verifyWork_) verifyWork_->cancel();
}

void SessionDisplayArrangement::rescueIfNeeded()
{
    if (env_.rescue) env_.rescue->rescueIfNeeded();
}

void SessionDisplayArrangement::clearRescueCandidates()
{
    if (env_.rescue) env_.rescue->clearCandidates();
}

void SessionDisplayArrangement::capturePhysicalSnapshot(std::optional<DisplayID>)
{
    if (state_.snapshot) return;
    state_.sessionPermitsLayoutChanges = DisplayLayoutMath::permitsLayoutChanges(displayInputs(env_.displays.get()));
    state_.snapshot = capturePhysical().rects;
    state_.userChangedMain = false;
    state_.virtualMadeMain = false;
}

void SessionDisplayArrangement::registerReconfiguration()
{
    if (reconfiguration_ || !env_.displays || !env_.mainQueue) return;
    // The display system delivers on the main queue; arrangement work stays there.
    auto safety = safety_;
    reconfiguration_ = env_.displays->observe(env_.mainQueue, [this, safety](const DisplayChangeEvent&) {
        if (safety->alive()) handleReconfiguration();
    });
}

bool SessionDisplayArrangement::apply(const DisplayArrangement& layout, std::map<std::string, DisplayID> idByKey)
{
    if (!env_.displays || layout.empty()) return false;
    if (!DisplayLayoutMath::permitsLayoutChanges(displayInputs(env_.displays.get()))) return false;

    DisplayArrangement rects = layout;
    // A virtual display on its way out may still be listed; park it beside the main display instead of
    // letting the change fail on a display the layout does not name.
    const auto virtualID = DisplayTarget::virtualID();
    if (state_.dyingVirtualID && state_.dyingVirtualID != virtualID) {
        const DisplayID dying = *state_.dyingVirtualID;
        auto d = env_.displays->display(dying);
        if (d && d->active && d->hasOwnIdentity()) {
            if (const DisplayLayoutRect* main = firstMain(rects)) {
                const std::string identity = "retiring:" + std::to_string(dying);
                rects.push_back(DisplayLayoutMath::placeNonOverlappingToRight(*main, d->bounds.width, d->bounds.height,
                                                                             rects, identity));
                idByKey[identity] = dying;
            }
        }
    }

    DisplayConfiguration configuration;
    std::optional<DisplayID> mainID;
    for (const auto& rect : rects) {
        auto found = idByKey.find(rect.identity);
        if (found == idByKey.end()) return false;
        configuration.moveOrigin(found->second, rect.x, rect.y);
        if (rect.isMain && !mainID) mainID = found->second;
    }
    // X keeps the primary output apart from positions: name the main display explicitly, so a display
    // left primary elsewhere (a monitor from an earlier run) cannot keep that role.
    if (mainID) configuration.setMain(*mainID);
    auto status = env_.displays->apply(configuration);
    if (!status.ok()) {
        Log::error(kCategory, "arrangement change refused: " + status.detail());
        return false;
    }
    return true;
}

bool SessionDisplayArrangement::restoreMatches(const DisplayArrangement& layout) const
{
    if (layout.empty()) return false;
    const DisplayArrangement current = capturePhysical().rects;
    if (!DisplayLayoutMath::layoutsMatch(layout, current, kPositionTolerance)) return false;
    const DisplayLayoutRect* a = firstMain(layout);
    const DisplayLayoutRect* b = firstMain(current);
    if (!a || !b) return !a && !b;
    return a->identity == b->identity;
}

void SessionDisplayArrangement::makeVirtualMain(DisplayID virtualID)
{
    cancelPendingRestore();
    capturePhysicalSnapshot();
    if (!state_.sessionPermitsLayoutChanges || !DisplayTarget::isOwnedVirtual(virtualID)) return;
    registerReconfiguration();

    std::optional<std::string> virtualIdentity;
    for (const auto& active : activeDisplays(env_.displays.get())) {
        if (active.id == virtualID) virtualIdentity = active.identity;
    }
    if (!virtualIdentity) return;

    PhysicalLayout current = capturePhysical();
    DisplayArrangement physical = DisplayLayoutMath::physicalLayoutForVirtualPlacement(
        state_.rebuildBaseline, current.rects, kPositionTolerance);
    state_.rebuildBaseline.reset();
    current.idMap[*virtualIdentity] = virtualID;

    std::optional<std::string> previousMain;
    if (state_.snapshot) {
        if (const DisplayLayoutRect* main = firstMain(*state_.snapshot)) {
            for (const auto& rect : physical) {
                if (rect.identity == main->identity) previousMain = main->identity;
            }
        }
    }
    if (!previousMain) {
        if (const DisplayLayoutRect* main = firstMain(physical)) previousMain = main->identity;
    }

    auto d = env_.displays->display(virtualID);
    const int32_t w = std::max(1, d ? d->bounds.width : 1);
    const int32_t h = std::max(1, d ? d->bounds.height : 1);
    DisplayArrangement layout =
        DisplayLayoutMath::layoutMakingVirtualMain(physical, *virtualIdentity, w, h, previousMain);
    if (!apply(layout, current.idMap)) return;

    auto after = env_.displays->display(virtualID);
    if (after && after->main) state_.virtualMadeMain = true;
    DisplayArrangement applied;
    for (const auto& rect : layout) {
        if (rect.identity != *virtualIdentity) applied.push_back(rect);
    }
    state_.lastAppliedPhysical = applied;
    persistSessionRecord();
}

void SessionDisplayArrangement::clearRestoreInputs()
{
    state_.appliedRestoreLayout.reset();
    state_.restorePreConnect.reset();
    state_.restoreBeforeDestroy.reset();
    state_.restoreAfterDestroy.reset();
    state_.restoreUserChangedMain = false;
    state_.restoreVerifyRetryUsed = false;
}

void SessionDisplayArrangement::cancelPendingRestore()
{
    const bool restoreApplied = state_.appliedRestoreLayout && restoreMatches(*state_.appliedRestoreLayout);
    const bool restorePending = state_.awaitingRestore || state_.appliedRestoreLayout.has_value();
    const auto action = DisplayLayoutMath::snapshotActionOnInterrupt(restoreApplied, restorePending);

    if (restoreWork_) restoreWork_->cancel();
    restoreWork_.reset();
    if (verifyWork_) verifyWork_->cancel();
    verifyWork_.reset();
    state_.awaitingRestore = false;
    clearRestoreInputs();

    using Action = DisplayLayoutMath::SnapshotInterruptAction;
    if (action == Action::none) return;
    if (action == Action::discardSnapshot) {
        deleteSessionRecord();
        clearRescueCandidates();
        state_.snapshot.reset();
        state_.preTeardownPhysical.reset();
        state_.rebuildBaseline.reset();
    } else {
        if (state_.preTeardownPhysical) state_.rebuildBaseline = state_.preTeardownPhysical;
        state_.preTeardownPhysical.reset();
    }
    state_.userChangedMain = false;
    state_.virtualMadeMain = false;
}

void SessionDisplayArrangement::noteTeardown(std::optional<DisplayID> virtualID)
{
    noteIfUserChangedMain(virtualID);
    state_.preTeardownPhysical = capturePhysical().rects;
    state_.dyingVirtualID = virtualID;
    state_.virtualMadeMain = false;
}

void SessionDisplayArrangement::noteRebuild(std::optional<DisplayID> virtualID)
{
    noteIfUserChangedMain(virtualID);
    state_.rebuildBaseline = capturePhysical().rects;
    state_.dyingVirtualID = virtualID;
    state_.virtualMadeMain = false;
}

void SessionDisplayArrangement::noteRebuildFailed()
{
    if (state_.rebuildBaseline) state_.preTeardownPhysical = state_.rebuildBaseline;
    scheduleRestoreAfterVirtualDisplayTeardown();
}

void SessionDisplayArrangement::scheduleRestoreWork(double delay)
{
    if (restoreWork_) restoreWork_->cancel();
    restoreWork_.reset();
    if (!env_.mainQueue) return;
    auto safety = safety_;
    restoreWork_ = env_.mainQueue->asyncAfter(delay, [this, safety] {
        if (!safety->alive()) return;
        restoreWork_.reset();
        state_.awaitingRestore = false;
        restoreSnapshotIfNeeded();
    });
}

void SessionDisplayArrangement::scheduleRestoreAfterVirtualDisplayTeardown()
{
    if (restoreWork_) restoreWork_->cancel();
    restoreWork_.reset();
    state_.awaitingRestore = true;
    state_.restoreVerifyRetryUsed = false;
    if (verifyWork_) verifyWork_->cancel();
    verifyWork_.reset();
    registerReconfiguration();
    scheduleRestoreWork(kRestoreDelay);
}

void SessionDisplayArrangement::handleReconfiguration()
{
    if (state_.snapshot) {
        if (auto virtualID = DisplayTarget::virtualID()) {
            bool present = false;
            for (const auto& active : activeDisplays(env_.displays.get())) present = present || active.id == *virtualID;
            if (present) {
                auto d = env_.displays->display(*virtualID);
                if (d && d->main) {
                    state_.virtualMadeMain = true;
                } else {
                    noteIfUserChangedMain(virtualID);
                }
            }
        }
    }
    // Every reconfiguration while a restore waits pushes it back: it runs once the server is quiet.
    if (state_.awaitingRestore) scheduleRestoreWork(kRestoreSettleDelay);
}

void SessionDisplayArrangement::restoreSnapshotIfNeeded()
{
    if (state_.sessionPermitsLayoutChanges && state_.snapshot && !state_.snapshot->empty()) {
        PhysicalLayout after = capturePhysical();
        DisplayArrangement before = state_.preTeardownPhysical ? *state_.preTeardownPhysical : *state_.snapshot;
        DisplayArrangement layout = DisplayLayoutMath::resolveRestoreLayout(
            *state_.snapshot, before, after.rects, state_.userChangedMain, kPositionTolerance);
        (void)apply(layout, after.idMap);  // the verification below checks and repeats it
        state_.appliedRestoreLayout = layout;
        state_.restorePreConnect = *state_.snapshot;
        state_.restoreBeforeDestroy = before;
        state_.restoreAfterDestroy = after.rects;
        state_.restoreUserChangedMain = state_.userChangedMain;
        scheduleVerifyRecheck();
        rescueIfNeeded();
    } else {
        rescueIfNeeded();
        finishRestoreCycle(false);
    }
}

void SessionDisplayArrangement::scheduleVerifyRecheck()
{
    if (verifyWork_) verifyWork_->cancel();
    verifyWork_.reset();
    if (!env_.mainQueue) return;
    auto safety = safety_;
    verifyWork_ = env_.mainQueue->asyncAfter(kVerifyDelay, [this, safety] {
        if (safety->alive()) performVerifyRecheck();
    });
}

void SessionDisplayArrangement::performVerifyRecheck()
{
    verifyWork_.reset();
    if (!state_.appliedRestoreLayout || !state_.restorePreConnect || !state_.restoreBeforeDestroy ||
        !state_.restoreAfterDestroy) {
        finishRestoreCycle(false);
        return;
    }
    PhysicalLayout observed = capturePhysical();
    const bool retry = DisplayLayoutMath::shouldRetryRestoreAfterSettle(
        *state_.appliedRestoreLayout, observed.rects, *state_.restoreAfterDestroy, kPositionTolerance);
    if (!retry) {
        rescueIfNeeded();
        finishRestoreCycle(false);
        return;
    }
    if (state_.restoreVerifyRetryUsed) {
        rescueIfNeeded();
        // Still wrong after the retry: keep the record so the next launch tries again.
        finishRestoreCycle(!restoreMatches(*state_.appliedRestoreLayout));
        return;
    }
    state_.restoreVerifyRetryUsed = true;
    DisplayArrangement layout = DisplayLayoutMath::resolveRestoreLayout(
        *state_.restorePreConnect, *state_.restoreBeforeDestroy, observed.rects, state_.restoreUserChangedMain,
        kPositionTolerance);
    (void)apply(layout, observed.idMap);
    state_.appliedRestoreLayout = layout;
    scheduleVerifyRecheck();
}

void SessionDisplayArrangement::finishRestoreCycle(bool keepRecord)
{
    if (verifyWork_) verifyWork_->cancel();
    verifyWork_.reset();
    clearRestoreInputs();
    state_.snapshot.reset();
    state_.preTeardownPhysical.reset();
    state_.rebuildBaseline.reset();
    state_.dyingVirtualID.reset();
    state_.userChangedMain = false;
    state_.virtualMadeMain = false;
    clearRescueCandidates();
    if (!keepRecord) deleteSessionRecord();
}

void SessionDisplayArrangement::restoreOnTermination(std::optional<DisplayID> virtualID,
                                                     const std::function<void()>& destroyVirtual)
{
    const bool hasSnapshot = state_.snapshot && !state_.snapshot->empty();
    const auto action = DisplayLayoutMath::quitRestoreAction(hasSnapshot, virtualID.has_value(),
                                                             state_.awaitingRestore,
                                                             state_.appliedRestoreLayout.has_value());
    if (restoreWork_) restoreWork_->cancel();
    restoreWork_.reset();
    if (verifyWork_) verifyWork_->cancel();
    verifyWork_.reset();

    using Action = DisplayLayoutMath::QuitRestoreAction;
    if (action == Action::teardownThenRestore) {
        noteTeardown(virtualID);
        if (destroyVirtual) destroyVirtual();
    }
    if (action != Action::none) {
        state_.awaitingRestore = false;
        restoreSnapshotIfNeeded();
    }
    if (verifyWork_) verifyWork_->cancel();  // no verification at quit
    verifyWork_.reset();
    if (state_.appliedRestoreLayout && restoreMatches(*state_.appliedRestoreLayout)) deleteSessionRecord();
}

void SessionDisplayArrangement::recoverSessionRecord()
{
    if (!env_.recordPath) return;
    auto text = AtomicFile::read(*env_.recordPath, 1u << 20);
    if (!text) return;
    PhysicalLayout current = capturePhysical();
    if (current.rects.empty()) return;
    auto record = DisplaySessionRecovery::decode(Bytes(text->begin(), text->end()));
    auto decision = DisplaySessionRecovery::decision(record, current.rects, kPositionTolerance);
    if (decision.kind == DisplaySessionRecovery::Decision::Kind::skip) {
        Log::info(kCategory, "display session record not applied; deleting it");
        (void)AtomicFile::remove(*env_.recordPath);
        return;
    }
    if (!apply(decision.layout, current.idMap)) {
        Log::error(kCategory, "could not restore the arrangement of an interrupted session; keeping its record");
        return;
    }
    Log::notice(kCategory, "restored the display arrangement of an interrupted session");
    if (restoreMatches(decision.layout)) (void)AtomicFile::remove(*env_.recordPath);
}

void SessionDisplayArrangement::noteIfUserChangedMain(std::optional<DisplayID> virtualID)
{
    if (!virtualID) return;
    auto active = activeDisplays(env_.displays.get());
    std::optional<std::string> virtualIdentity;
    DisplayArrangement displays;
    for (const auto& a : active) {
        if (a.id == *virtualID) virtualIdentity = a.identity;
        auto d = env_.displays->display(a.id);
        DisplayLayoutRect rect;
        rect.identity = a.identity;
        rect.width = 1;
        rect.height = 1;
        rect.isMain = d && d->main;
        displays.push_back(rect);
    }
    if (!virtualIdentity) return;
    if (DisplayLayoutMath::userChangedMainAwayFromVirtual(displays, *virtualIdentity, state_.virtualMadeMain) &&
        !state_.userChangedMain) {
        state_.userChangedMain = true;
        persistSessionRecord();
    }
}

void SessionDisplayArrangement::persistSessionRecord()
{
    if (!state_.snapshot || state_.snapshot->empty() || !state_.lastAppliedPhysical ||
        state_.lastAppliedPhysical->empty() || !env_.recordPath) {
        return;
    }
    DisplaySessionRecord record;
    record.preConnect = *state_.snapshot;
    record.applied = *state_.lastAppliedPhysical;
    record.userChangedMain = state_.userChangedMain;
    const Bytes bytes = DisplaySessionRecovery::encode(record);
    // The folder is shared with the output recovery journal, which keeps it private; the record itself
    // holds nothing secret.
    if (!AtomicFile::ensureDirectory(folderOf(*env_.recordPath), 0700) ||
        !AtomicFile::write(*env_.recordPath, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                           0644)) {
        Log::error(kCategory, "could not write the display session record");
    }
}

void SessionDisplayArrangement::deleteSessionRecord()
{
    state_.lastAppliedPhysical.reset();
    if (env_.recordPath) (void)AtomicFile::remove(*env_.recordPath);
}
