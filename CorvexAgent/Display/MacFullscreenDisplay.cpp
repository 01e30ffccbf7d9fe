#include "CorvexAgent/Display/MacFullscreenDisplay.h"

#include "CorvexAgent/Display/DisplayTarget.h"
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
    std::vector<DisplayID> ids;
    if (!environment_.displays) return ids;
    if (const auto list = environment_.displays->connectedDisplays()) {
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
    // The display system cannot mirror a physical output onto a virtual display, so a display
    // without a fitting native mode cannot be leased.
    end(owner);
    complete(false);
}

bool MacFullscreenDisplay::isActive(const std::string& owner) {
    if (!lease_ || lease_->owner != owner || !lease_->active || !originalStillConnected(*lease_)) return false;
    const auto current = environment_.currentID ? environment_.currentID() : std::nullopt;
    if (!current || !fits(*current, lease_->request)) return false;
    return *current == lease_->originalID;
}

void MacFullscreenDisplay::end(const std::optional<std::string>& owner) {
    if (!lease_ || (owner && *owner != lease_->owner)) return;
    const std::unique_ptr<Lease> lease = std::move(lease_);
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
