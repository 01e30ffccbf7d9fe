#include "DisplayOutputRecovery/RandROutputDriver.h"

#include "DisplayOutputRecovery/OutputTopology.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "Platform/Core/AtomicFile.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace {

constexpr size_t kMaxDisplays = 128;  // a longer list may have been cut off somewhere: refuse it

std::string readBootID(const std::string& path) {
    // The kernel's 36-character UUID text plus a newline.
    const auto text = AtomicFile::read(path, 128);
    if (!text) return {};
    std::string id = *text;
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    return id;
}

OutputFault faultOf(const DisplayStatus& status) {
    switch (status.fault()) {
    case DisplayFault::refused: return OutputFault::configuration(status.code());
    case DisplayFault::unavailable: return OutputFault::configuration(RandROutputDriver::kNoDisplayServer);
    case DisplayFault::unknownDisplay: return OutputFault::configuration(RandROutputDriver::kUnknownDisplay);
    case DisplayFault::invalidRequest: return OutputFault::configuration(RandROutputDriver::kInvalidRequest);
    }
    return OutputFault::configuration(RandROutputDriver::kNoDisplayServer);
}

// The offered mode a journal's mode stands for. Mode ids belong to one X server: the server started
// after a log-out or a crash gives the same mode another id, so a mode that is no longer offered under
// its id is found by its size, at the nearest refresh rate.
const DisplayMode* recordedMode(const std::vector<DisplayMode>& modes, const OutputModeRecord& recorded) {
    const DisplayMode* best = nullptr;
    for (const DisplayMode& m : modes) {
        if (m.id == recorded.modeID && m.width == int(recorded.width) && m.height == int(recorded.height)) return &m;
        if (m.width != int(recorded.width) || m.height != int(recorded.height)) continue;
        if (!best || std::fabs(m.refreshHz - recorded.refresh) < std::fabs(best->refreshHz - recorded.refresh)) best = &m;
    }
    return best;
}

OutputResult<void> applied(DisplaySystem& displays, const DisplayConfiguration& configuration) {
    const DisplayStatus status = displays.apply(configuration);
    if (!status.ok()) return faultOf(status);
    return {};
}

}  // namespace

RandROutputDriver::RandROutputDriver(std::shared_ptr<DisplaySystem> displays, const std::string& bootIDPath)
    : displays_(std::move(displays)), boot_(readBootID(bootIDPath)) {}

RandROutputDriver::RandROutputDriver(Connect connect, const std::string& bootIDPath)
    : connect_(std::move(connect)), boot_(readBootID(bootIDPath)) {}

DisplaySystem* RandROutputDriver::system() {
    // A server that ended (a log-out, a crash) leaves its connection dead for good; the server started
    // after it on the same display is reached through a new one.
    if (connect_ && (!displays_ || displays_->connectionLost())) displays_ = connect_();
    return displays_.get();
}

OutputResult<std::vector<DisplayEntry>> RandROutputDriver::active() {
    DisplaySystem* displays = system();
    if (!displays) return OutputFault::configuration(kNoDisplayServer);
    const auto listed = displays->activeDisplays();
    if (!listed) return OutputFault::configuration(kNoDisplayServer);
    if (listed->size() >= kMaxDisplays) return OutputFault::invalidTopology();
    std::vector<DisplayEntry> entries;
    for (const DisplayDescription& d : *listed) {
        DisplayEntry e;
        e.id = d.id;
        e.uuid = d.uuid;
        e.bounds = {double(d.bounds.x), double(d.bounds.y), double(d.bounds.width), double(d.bounds.height)};
        e.physical = d.physical;
        e.orvane = d.hasOwnIdentity();
        e.mirrored = d.mirrored;
        if (d.physical) {
            // Recorded in the journal so the output comes back as it was.
            if (const auto state = displays->outputState(d.id)) {
                e.mode = OutputModeRecord{state->modeID, uint32_t(std::max(state->modeWidth, 0)),
                                          uint32_t(std::max(state->modeHeight, 0)), state->refreshHz, state->rotation};
            }
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

uint32_t RandROutputDriver::mainID() {
    DisplaySystem* displays = system();
    if (!displays) return 0;
    const auto listed = displays->activeDisplays();
    if (!listed) return 0;
    for (const DisplayDescription& d : *listed) {
        if (d.main) return d.id;
    }
    return 0;
}

OutputResult<void> RandROutputDriver::turnOff(const std::vector<OutputRecord::Target>& targets, uint32_t virtualID) {
    const auto current = active();
    if (!current) return current.fault();
    if (!OutputTopology::canTurnOff(*current, targets, virtualID)) return OutputFault::invalidTopology();
    DisplaySystem* displays = system();
    if (!displays) return OutputFault::configuration(kNoDisplayServer);
    DisplayConfiguration configuration;
    configuration.moveOrigin(virtualID, 0, 0).setMain(virtualID);
    for (const auto& target : targets) configuration.disable(target.id);
    return applied(*displays, configuration);
}

OutputResult<void> RandROutputDriver::enable(const OutputRecord::Target& target) {
    DisplaySystem* displays = system();
    if (!displays) return OutputFault::unavailable();
    const auto connected = displays->connectedDisplays();
    if (!connected) return OutputFault::configuration(kNoDisplayServer);
    auto find = [&](uint32_t id) -> const DisplayDescription* {
        for (const auto& d : *connected) {
            if (d.id == id) return &d;
        }
        return nullptr;
    };
    const auto id = OutputTopology::enableID(
        target,
        [&](const std::string& uuid) -> uint32_t {
            for (const auto& d : *connected) {
                if (d.uuid == uuid) return d.id;
            }
            return 0;
        },
        [&](uint32_t candidate) -> std::optional<std::string> {
            const DisplayDescription* d = find(candidate);
            if (!d || d->uuid.empty()) return std::nullopt;
            return d->uuid;
        });
    if (!id) return id.fault();
    const DisplayDescription* display = find(*id);
    if (!display) return OutputFault::configuration(kUnknownDisplay);  // unplugged: retried next round
    if (display->active) return OutputFault::invalidTopology();

    OutputState state;
    state.id = display->id;
    state.connector = display->connector;
    state.uuid = display->uuid;
    const auto modes = displays->modes(display->id);
    if (modes.empty()) return OutputFault::configuration(kInvalidRequest);
    const DisplayMode* mode = target.mode ? recordedMode(modes, *target.mode) : nullptr;
    if (!mode) {
        // A journal without the mode, or a mode the output no longer offers: its preferred mode, else its first.
        const auto preferred = std::find_if(modes.begin(), modes.end(), [](const DisplayMode& m) { return m.preferred; });
        mode = preferred != modes.end() ? &*preferred : &modes.front();
    }
    state.modeID = mode->id;
    state.modeWidth = mode->width;
    state.modeHeight = mode->height;
    state.refreshHz = mode->refreshHz;
    if (target.mode) state.rotation = target.mode->rotation;
    // It comes back right of everything, never on top of our virtual display (the same rectangle would
    // make the two a mirror set, which restoreOrigins leaves alone); restoreOrigins then puts it home.
    int right = 0;
    for (const auto& d : *connected) {
        if (d.active) right = std::max(right, d.bounds.right());
    }
    state.x = right;
    state.y = 0;
    state.main = false;
    DisplayConfiguration configuration;
    configuration.enable(state);
    return applied(*displays, configuration);
}

OutputResult<void> RandROutputDriver::restoreOrigins(const OutputRecord& record, const std::vector<DisplayEntry>& active) {
    const auto moves = OutputTopology::restoreMoves(record, active);
    if (moves.empty()) return {};
    DisplaySystem* displays = system();
    if (!displays) return OutputFault::unavailable();
    auto configure = [&](const std::vector<OutputTopology::OriginMove>& steps) {
        DisplayConfiguration configuration;
        uint32_t home = 0;
        for (const auto& move : steps) {
            configuration.moveOrigin(move.id, move.x, move.y);
            if (move.x == 0 && move.y == 0) home = move.id;
        }
        // The display recorded at the origin is the main display again (the RandR primary).
        if (home != 0) configuration.setMain(home);
        return displays->apply(configuration);
    };
    const DisplayStatus status = configure(moves);
    if (status.ok()) return {};
    // The GNOME compositor refuses ours parked apart from the rest: against the restored arrangement's
    // right edge it touches them.
    const auto touching = OutputTopology::parkedTouching(moves, active);
    if (touching == moves) return faultOf(status);
    if (const DisplayStatus second = configure(touching); !second.ok()) return faultOf(second);
    return {};
}

OutputResult<void> RandROutputDriver::removeLeftoverVirtualDisplays() {
    DisplaySystem* displays = system();
    if (!displays) return OutputFault::configuration(kNoDisplayServer);
    if (!displays->removeLeftoverVirtualDisplays()) return OutputFault::configuration(kNoDisplayServer);
    return {};
}
