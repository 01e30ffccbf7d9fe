#pragma once
// In-memory DisplaySystem for tests: outputs with modes, EDID, CRTC limits and a framebuffer limit, our
// virtual displays, and fault injection (a failing step, a lost connection, a refused creation). It
// applies the same identity rules as the RandR backend and posts the same change events.
//
// Thread-safe like the real one (one lock; observers are called on their own queues). Owned by the test.

#include "Platform/Desktop/DisplayObserverList.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FakeDisplaySystem : public DisplaySystem {
public:
    struct Output {
        std::string connector;
        std::vector<DisplayMode> modes;      // ids are assigned when 0
        std::vector<uint8_t> edid;           // empty: none
        bool connected = true;
        bool active = true;
        int x = 0;                           // root-window position while active
        int y = 0;
        uint32_t modeID = 0;                 // 0: the first mode
        uint16_t rotation = kRotationNormal;
    };

    FakeDisplaySystem();
    ~FakeDisplaySystem() override;

    // --- building the arrangement -----------------------------------------------------------------
    // Adds an output and returns its id (ids start at 0x40 and count up, like XIDs).
    DisplayID addOutput(Output output);
    // A shorthand: one mode of w×h@60, active at root (x,y), no EDID.
    DisplayID addOutput(const std::string& connector, int x, int y, int width, int height);
    void setPrimary(DisplayID id);                   // 0 clears it
    void setConnected(DisplayID id, bool connected); // unplugging also switches it off
    void setEdid(DisplayID id, std::vector<uint8_t> edid);
    void setCrtcCount(int count);                    // default: unlimited
    void setMaxFramebuffer(int width, int height);   // default 16384×16384
    // Our virtual displays offer their further modes and switch between them (setMode), as on a server
    // with a spare output. Default: off, one mode each, as a monitor-only display.
    void offerVirtualModes(bool offered);
    // A virtual display of ours that a run which has ended left behind (serial as in
    // DisplayIdentity::ownName), right of everything. Listed like ours; only
    // removeLeftoverVirtualDisplays takes it away.
    DisplayID addLeftoverVirtualDisplay(uint32_t serial, int width, int height);
    // Sends a change event to every observer, as the server does after any change.
    void notify(DisplayChangeEvent event = {});

    // --- fault injection ------------------------------------------------------------------------------
    void setConnectionLost(bool lost);               // listings return nullopt, changes fail `unavailable`
    // The next apply fails at its step `stepIndex` (0-based) with `status`, after earlier steps took
    // effect, so the rollback is what is under test. A negative index fails before any step.
    void failNextApply(DisplayStatus status, int stepIndex = -1);
    void failNextCreate();

    // --- counters ---------------------------------------------------------------------------------------
    int applyCount() const;        // successful applies
    int rollbackCount() const;     // applies that failed after changing something
    int createCount() const;
    int destroyCount() const;
    int grabDepth() const;         // 0 outside apply: a failure must never leave the server grabbed

    // --- DisplaySystem --------------------------------------------------------------------------------
    std::optional<std::vector<DisplayDescription>> activeDisplays() override;
    std::optional<std::vector<DisplayDescription>> connectedDisplays() override;
    std::optional<DisplayDescription> display(DisplayID id) override;
    std::vector<DisplayMode> modes(DisplayID id) override;
    std::optional<OutputState> outputState(DisplayID id) override;
    DisplayStatus apply(const DisplayConfiguration& configuration) override;
    std::optional<DisplayID> createVirtualDisplay(const VirtualDisplaySpec& request) override;
    DisplayStatus destroyVirtualDisplay(DisplayID id) override;
    std::optional<std::vector<std::string>> removeLeftoverVirtualDisplays() override;
    std::unique_ptr<DisplayObservation> observe(DispatchQueuePtr queue,
                                                std::function<void(const DisplayChangeEvent&)> handler) override;
    bool connectionLost() const override;

private:
    struct Virtual {
        DisplayID id = 0;
        std::string name;        // "ORVANE-…"
        std::string productName;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        double refreshHz = 0;
        bool leftover = false;   // made by another (ended) process
        std::vector<DisplayMode> modes;  // with offerVirtualModes: its own first, then the further ones
    };
    struct State {
        std::map<DisplayID, Output> outputs;
        std::vector<Virtual> virtuals;
        DisplayID primary = 0;
    };

    std::vector<DisplayDescription> listLocked(bool includeInactive) const;
    DisplayStatus applyLocked(State& state, const DisplayConfiguration& configuration, bool& changedAny);
    DisplayStatus validateLocked(const State& state) const;

    mutable std::mutex mutex_;
    State state_;
    DisplayID nextOutputID_ = 0x40;
    DisplayID nextVirtualID_ = 0x7000;
    uint32_t nextModeID_ = 0x100;
    int crtcCount_ = 1 << 20;
    int maxWidth_ = 16384;
    int maxHeight_ = 16384;
    bool offerVirtualModes_ = false;
    bool connectionLost_ = false;
    std::optional<DisplayStatus> nextApplyFailure_;
    int nextApplyFailureStep_ = -1;
    bool failNextCreate_ = false;
    int applyCount_ = 0;
    int rollbackCount_ = 0;
    int createCount_ = 0;
    int destroyCount_ = 0;
    int grabDepth_ = 0;
    DisplayObserverList observers_;
};
