#include "CorvexAgent/Display/MacFullscreenDisplay.h"

#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "CorvexKit/FeatureNegotiation.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr const char* kLogCategory = "FullscreenDisplay";

// X gives displays no unit number; a fold of the display's UUID (stable across runs for the same
// connector and monitor) stands in, so a different monitor on the same output does not match.
uint32_t unitNumber(const std::string& uuid) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : uuid) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

std::unique_ptr<MacFullscreenDisplay>& sharedInstance() {
    static std::unique_ptr<MacFullscreenDisplay> instance;
    return instance;
}

}  // namespace

std::string NativeModeRecovery::toJSON() const {
    nlohmann::json j;
    j["display"] = display;
    j["identity"] = identity;
    j["original"] = original;
    j["applied"] = applied;
    return j.dump();
}

std::optional<NativeModeRecovery> NativeModeRecovery::fromJSON(std::string_view json) {
    const auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto unsignedValue = [](const nlohmann::json& v) -> std::optional<uint32_t> {
        if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) return std::nullopt;
        return uint32_t(v.get<uint64_t>());
    };
    auto signedValue = [](const nlohmann::json& v) -> std::optional<int32_t> {
        if (!v.is_number_integer()) return std::nullopt;
        const int64_t n = v.get<int64_t>();
        if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
        return int32_t(n);
    };
    if (!j.contains("display") || !j.contains("identity") || !j.contains("original") || !j.contains("applied")) {
        return std::nullopt;
    }
    NativeModeRecovery record;
    const auto display = unsignedValue(j["display"]);
    const auto original = signedValue(j["original"]);
    const auto applied = signedValue(j["applied"]);
    const auto& identity = j["identity"];
    if (!display || !original || !applied || !identity.is_array() || identity.size() != 4) return std::nullopt;
    for (size_t i = 0; i < 4; ++i) {
        const auto n = unsignedValue(identity[i]);
        if (!n) return std::nullopt;
        record.identity[i] = *n;
    }
    record.display = *display;
    record.original = *original;
    record.applied = *applied;
    return record;
}

MacFullscreenDisplay::Environment MacFullscreenDisplay::systemEnvironment(std::shared_ptr<DisplaySystem> displays) {
    Environment env;
    env.displays = std::move(displays);
    env.currentID = [] { return DisplayTarget::currentID(); };
    env.isSelectable = [](DisplayID id) { return DisplayTarget::isSelectable(id); };
    env.isOwnedVirtual = [](DisplayID id) { return DisplayTarget::isOwnedVirtual(id); };
    return env;
}

MacFullscreenDisplay::MacFullscreenDisplay(Environment environment) : environment_(std::move(environment)) {}

MacFullscreenDisplay::~MacFullscreenDisplay() = default;

void MacFullscreenDisplay::setVirtualDisplays(std::shared_ptr<VirtualDisplayShim> shim, DispatchQueuePtr mainQueue,
                                              std::string name) {
    environment_.shim = std::move(shim);
    environment_.mainQueue = std::move(mainQueue);
    environment_.mirrorDisplayName = std::move(name);
}

MacFullscreenDisplay& MacFullscreenDisplay::shared() {
    auto& instance = sharedInstance();
    if (!instance) instance = std::make_unique<MacFullscreenDisplay>(Environment{});
    return *instance;
}

void MacFullscreenDisplay::install(Environment environment) {
    sharedInstance() = std::make_unique<MacFullscreenDisplay>(std::move(environment));
}

UserDefaults& MacFullscreenDisplay::defaults() const {
    return environment_.defaults ? *environment_.defaults : UserDefaults::standard();
}

std::optional<DisplayDescription> MacFullscreenDisplay::describe(DisplayID id) const {
    if (!environment_.displays) return std::nullopt;
    return environment_.displays->display(id);
}

std::optional<std::array<uint32_t, 4>> MacFullscreenDisplay::identity(DisplayID id) const {
    const auto d = describe(id);
    if (!d) return std::nullopt;
    return std::array<uint32_t, 4>{d->vendor, d->model, d->serial, unitNumber(d->uuid)};
}

std::optional<DisplayMode> MacFullscreenDisplay::currentMode(DisplayID id) const {
    if (!environment_.displays) return std::nullopt;
    const auto state = environment_.displays->outputState(id);
    if (!state || state->modeID == 0) return std::nullopt;
    for (const auto& mode : environment_.displays->modes(id)) {
        if (mode.id == state->modeID) return mode;
    }
    return DisplayMode{state->modeID, state->modeWidth, state->modeHeight, state->refreshHz, false};
}

std::vector<DisplayID> MacFullscreenDisplay::onlineDisplays() const {
    // The displays that are on: drivers keep reporting an output connected once it was driven, and an
    // output that is off has no place in the arrangement that a lease could disturb.
    std::vector<DisplayID> ids;
    if (!environment_.displays) return ids;
    if (const auto list = environment_.displays->activeDisplays()) {
        for (const auto& d : *list) ids.push_back(d.id);
    }
    return ids;
}

bool MacFullscreenDisplay::fits(DisplayID id, const VirtualDisplayRequest& request) const {
    const auto d = describe(id);
    if (!d || !d->active) return false;
    return MacFullscreenFit::matches(d->bounds.width, d->bounds.height, request.width.value_or(0),
                                     request.height.value_or(0));
}

bool MacFullscreenDisplay::originalStillConnected(const Lease& lease) const {
    const auto online = onlineDisplays();
    if (std::find(online.begin(), online.end(), lease.originalID) == online.end()) return false;
    return identity(lease.originalID) == lease.identity;
}

void MacFullscreenDisplay::writeRecovery(const NativeModeRecovery& record) {
    defaults().setString(kRecoveryKey, record.toJSON());
}

std::vector<DisplayMode> MacFullscreenDisplay::rankedModes(const std::vector<DisplayMode>& modes,
                                                           const VirtualDisplayRequest& request) {
    const int64_t width = request.width.value_or(0);
    const int64_t height = request.height.value_or(0);
    std::vector<DisplayMode> candidates;
    for (const auto& mode : modes) {
        if (mode.width > 0 && mode.height > 0 && MacFullscreenFit::matches(mode.width, mode.height, width, height)) {
            candidates.push_back(mode);
        }
    }
    const double scale = request.hiDPI.value_or(true) ? 2.0 : 1.0;
    const double target = double(width) / scale;
    std::stable_sort(candidates.begin(), candidates.end(), [target](const DisplayMode& a, const DisplayMode& b) {
        const double da = std::fabs(a.width - target);
        const double db = std::fabs(b.width - target);
        if (da != db) return da < db;
        if (a.width != b.width) return a.width > b.width;
        return a.refreshHz > b.refreshHz;
    });
    return candidates;
}

void MacFullscreenDisplay::apply(const VirtualDisplayRequest& request, const std::string& owner,
                                 const std::function<void(bool)>& completion) {
    auto complete = [&](bool ok) {
        if (completion) completion(ok);
    };
    if (lease_) {
        if (lease_->owner != owner) return complete(false);
        if (request.enabled && request.width == lease_->request.width && request.height == lease_->request.height &&
            isActive(owner)) {
            return complete(true);
        }
    }
    end(owner);

    if (!request.enabled || !request.width || !request.height || *request.width < 1 || *request.width > kMaxWidth ||
        *request.height < 1 || *request.height > kMaxHeight) {
        return complete(false);
    }
    const auto display = environment_.currentID ? environment_.currentID() : std::nullopt;
    if (!display || !environment_.isSelectable || !environment_.isSelectable(*display)) return complete(false);

    const auto original = currentMode(*display);
    const auto ident = identity(*display);
    if (!original || !ident) return complete(false);
    lease_ = std::make_unique<Lease>();
    lease_->generation = ++generations_;
    lease_->owner = owner;
    lease_->originalID = *display;
    lease_->identity = *ident;
    lease_->originalMode = *original;
    lease_->request = request;

    if (fits(*display, request)) {
        lease_->active = true;
        return complete(true);
    }
    const auto description = describe(*display);
    if ((environment_.isOwnedVirtual && environment_.isOwnedVirtual(*display)) || !description ||
        description->mirrored) {
        end(owner);
        return complete(false);
    }

    const auto candidates = rankedModes(environment_.displays->modes(*display), request);
    // More than one online display is never reconfigured: the others' arrangement would move.
    if (onlineDisplays() != std::vector<DisplayID>{*display}) {
        end(owner);
        return complete(false);
    }
    if (!candidates.empty()) {
        const DisplayMode& candidate = candidates.front();
        writeRecovery({*display, *ident, int32_t(original->id), int32_t(candidate.id)});
        const DisplayStatus status = environment_.displays->apply(DisplayConfiguration().setMode(*display, candidate.id));
        if (status.ok()) {
            Log::notice(kLogCategory, "Display " + std::to_string(*display) + " switched to " +
                                          std::to_string(candidate.width) + "x" + std::to_string(candidate.height) +
                                          " for a full-screen viewer");
            lease_->appliedMode = candidate;
            if (fits(*display, request)) {
                lease_->active = true;
                return complete(true);
            }
            end(owner);  // puts the original mode back
            return complete(false);
        }
        Log::error(kLogCategory, "Full-screen mode switch refused: " + status.detail());
        defaults().remove(kRecoveryKey);
    }
    startMirror(owner, completion);
}

bool MacFullscreenDisplay::onlyActive(std::vector<DisplayID> expected) const {
    auto active = onlineDisplays();
    std::sort(active.begin(), active.end());
    std::sort(expected.begin(), expected.end());
    return active == expected;
}

bool MacFullscreenDisplay::mirrors(DisplayID original, DisplayID virtualID) const {
    const auto a = describe(original);
    const auto b = describe(virtualID);
    return a && b && a->active && b->active && a->rootBounds.x == b->rootBounds.x && a->rootBounds.y == b->rootBounds.y;
}

MacFullscreenDisplay::Lease* MacFullscreenDisplay::current(uint64_t generation) const {
    return lease_ && lease_->generation == generation ? lease_.get() : nullptr;
}

void MacFullscreenDisplay::later(uint64_t generation, std::function<void(MacFullscreenDisplay&)> step) {
    std::weak_ptr<bool> alive = alive_;
    environment_.mainQueue->asyncAfter(kMirrorCheckInterval, [this, alive, generation, step = std::move(step)] {
        if (alive.lock() && current(generation)) step(*this);
    });
}

void MacFullscreenDisplay::startMirror(const std::string& owner, const Completion& completion) {
    auto fail = [&] {
        end(owner);
        if (completion) completion(false);
    };
    Lease& lease = *lease_;
    const auto description = describe(lease.originalID);
    // One display, the main one, and no session display of ours: nothing else moves.
    if (!environment_.shim || !environment_.mainQueue || !onlyActive({lease.originalID}) || !description ||
        !description->main || DisplayTarget::virtualID()) {
        return fail();
    }
    const auto config = lease.request.resolvedConfiguration();
    std::shared_ptr<VirtualDisplayHandle> handle;
    const DisplayID id = environment_.shim->create(uint32_t(config.pixelWidth), uint32_t(config.pixelHeight),
                                                   config.hiDPI ? 2 : 1, environment_.mirrorDisplayName, handle,
                                                   kMirrorRefreshRate);
    if (id == 0 || !handle) return fail();
    lease.mirrorID = id;
    lease.handle = std::move(handle);
    waitForVirtual(lease.generation, 0, completion);
}

void MacFullscreenDisplay::waitForVirtual(uint64_t generation, int check, Completion completion) {
    Lease* lease = current(generation);
    if (!lease) return;
    const DisplayID original = lease->originalID;
    const auto description = describe(original);
    const bool ready = onlyActive({original, *lease->mirrorID}) && originalStillConnected(*lease) && description &&
                       !description->mirrored && fits(*lease->mirrorID, lease->request);
    if (ready || check + 1 >= kMirrorChecks) return mirror(generation, std::move(completion));
    later(generation, [generation, check, completion](MacFullscreenDisplay& self) {
        self.waitForVirtual(generation, check + 1, completion);
    });
}

void MacFullscreenDisplay::mirror(uint64_t generation, Completion completion) {
    Lease* lease = current(generation);
    if (!lease) return;
    const DisplayID virtualID = *lease->mirrorID;
    const auto original = describe(lease->originalID);
    auto fail = [&] {
        const std::string owner = lease->owner;
        end(owner);
        if (completion) completion(false);
    };
    if (!onlyActive({lease->originalID, virtualID}) || !originalStillConnected(*lease) || !original ||
        original->mirrored || !fits(virtualID, lease->request)) {
        return fail();
    }
    // Our display moves onto the original's origin: both show the same root region from there, and
    // the original display, its place and its windows stay as they are.
    const DisplayStatus status =
        environment_.displays->apply(DisplayConfiguration().moveOrigin(virtualID, original->bounds.x, original->bounds.y));
    if (!status.ok()) {
        Log::error(kLogCategory, "Mirroring the display for a full-screen viewer refused: " + status.detail());
        return fail();
    }
    later(generation, [generation, completion](MacFullscreenDisplay& self) { self.verifyMirror(generation, 0, completion); });
}

void MacFullscreenDisplay::verifyMirror(uint64_t generation, int check, Completion completion) {
    Lease* lease = current(generation);
    if (!lease) return;
    const DisplayID virtualID = *lease->mirrorID;
    if (mirrors(lease->originalID, virtualID) && fits(virtualID, lease->request) &&
        onlyActive({lease->originalID, virtualID})) {
        {
            std::lock_guard guard(DisplayTarget::lock());
            DisplayTarget::values().mirrorID = virtualID;
            DisplayTarget::values().selectedID = virtualID;
        }
        lease->active = true;
        Log::notice(kLogCategory, "Display " + std::to_string(lease->originalID) + " mirrors virtual display " +
                                      std::to_string(virtualID) + " for a full-screen viewer");
        if (completion) completion(true);
        return;
    }
    if (check + 1 >= kMirrorChecks) {
        const std::string owner = lease->owner;
        end(owner);
        if (completion) completion(false);
        return;
    }
    later(generation, [generation, check, completion](MacFullscreenDisplay& self) {
        self.verifyMirror(generation, check + 1, completion);
    });
}

void MacFullscreenDisplay::endMirror(Lease& lease) {
    const DisplayID virtualID = *lease.mirrorID;
    const bool connected = originalStillConnected(lease);
    if (connected && mirrors(lease.originalID, virtualID)) {
        // Our display steps off the original's origin, right of it, before it goes.
        if (const auto original = describe(lease.originalID)) {
            const DisplayStatus status = environment_.displays->apply(
                DisplayConfiguration().moveOrigin(virtualID, original->bounds.right(), original->bounds.y));
            if (!status.ok()) Log::error(kLogCategory, "Ending the full-screen mirror refused: " + status.detail());
        }
    }
    {
        std::lock_guard guard(DisplayTarget::lock());
        auto& values = DisplayTarget::values();
        if (values.selectedID == virtualID) values.selectedID = connected ? std::optional(lease.originalID) : std::nullopt;
        if (values.mirrorID == virtualID) values.mirrorID.reset();
    }
    lease.handle.reset();  // removes our display
}

bool MacFullscreenDisplay::isActive(const std::string& owner) {
    if (!lease_ || lease_->owner != owner || !lease_->active || !originalStillConnected(*lease_)) return false;
    const auto current = environment_.currentID ? environment_.currentID() : std::nullopt;
    if (!current || !fits(*current, lease_->request)) return false;
    if (!lease_->mirrorID) return *current == lease_->originalID;
    return *current == *lease_->mirrorID && mirrors(lease_->originalID, *lease_->mirrorID);
}

void MacFullscreenDisplay::end(const std::optional<std::string>& owner) {
    if (!lease_ || (owner && *owner != lease_->owner)) return;
    const std::unique_ptr<Lease> lease = std::move(lease_);
    if (lease->mirrorID) return endMirror(*lease);
    if (!lease->appliedMode) return;
    const auto description = describe(lease->originalID);
    const auto current = currentMode(lease->originalID);
    if (originalStillConnected(*lease) && description && !description->mirrored && current &&
        current->id == lease->appliedMode->id) {
        const DisplayStatus status =
            environment_.displays->apply(DisplayConfiguration().setMode(lease->originalID, lease->originalMode.id));
        if (!status.ok()) {
            // The record stays: the next launch tries again.
            Log::error(kLogCategory, "Original display mode not restored: " + status.detail());
            return;
        }
    }
    defaults().remove(kRecoveryKey);
}

void MacFullscreenDisplay::recoverAfterUncleanExit() {
    const auto stored = defaults().string(kRecoveryKey);
    if (!stored) return;
    const auto record = NativeModeRecovery::fromJSON(*stored);
    if (!record) return;  // left in place: nothing here can tell what it meant

    const auto description = describe(record->display);
    const auto current = currentMode(record->display);
    if (onlineDisplays() != std::vector<DisplayID>{record->display} || !description || description->mirrored ||
        identity(record->display) != record->identity || !current || int32_t(current->id) != record->applied) {
        defaults().remove(kRecoveryKey);
        return;
    }
    for (const auto& mode : environment_.displays->modes(record->display)) {
        if (int32_t(mode.id) != record->original) continue;
        if (environment_.displays->apply(DisplayConfiguration().setMode(record->display, mode.id)).ok()) {
            Log::notice(kLogCategory, "Display mode left by an unclean exit restored");
            defaults().remove(kRecoveryKey);
        }
        return;
    }
}
