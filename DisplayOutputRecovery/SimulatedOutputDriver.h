#pragma once
// An in-memory display system behind the OutputDriver interface, with fault injection, for the tests
// of the transaction, the helper's loops and the agent's queries. The same rules as the real driver
// (OutputTopology) decide what may change. Several drivers may share one SimulatedDisplays, as the
// helper's fresh driver per confirmation round does. Single-threaded, owned by the test.
//
// The helper program can also run on a simulated display system kept in a JSON file (for its own
// program tests): each call then reads the file, acts and writes it back.

#include "DisplayOutputRecovery/OutputDriver.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SimulatedDisplays {
    struct Display {
        DisplayEntry entry;
        bool active = true;
        bool held = false;  // ours, and the process that made it still runs: leftover removal keeps it
    };
    std::vector<Display> displays;  // in the order the display system lists them
    uint32_t main = 0;              // the main display's id while it is active
    std::string boot = "5b1c7f0e-3a57-4c1b-9f7e-0d1a2b3c4d5e";

    // Fault injection.
    std::optional<int32_t> failActive;         // active() fails with configuration(code)
    std::optional<int32_t> failConfiguration;  // every configuration fails with configuration(code)
    bool newIDOnEnable = false;                // a display switched on gets a fresh id
    bool enableInPlace = false;                // switched on at its recorded origin, not right of all
    uint32_t nextID = 1000;

    // Counters.
    int activeCalls = 0;
    int turnOffCalls = 0;
    int enableCalls = 0;
    int restoreOriginsCalls = 0;
    int removeLeftoversCalls = 0;
    int displayCalls() const { return activeCalls + turnOffCalls + enableCalls + restoreOriginsCalls; }

    Display* find(uint32_t id);
    Display* findUUID(const std::string& uuid);
    std::vector<DisplayEntry> activeEntries() const;

    std::string toJSON() const;
    static std::optional<SimulatedDisplays> fromJSON(const std::string& json);
};

class SimulatedOutputDriver : public OutputDriver {
public:
    explicit SimulatedOutputDriver(std::shared_ptr<SimulatedDisplays> state) : state_(std::move(state)) {}

    // A factory whose drivers act on the display system kept in the JSON file at `path`.
    static OutputDriverFactory fileBacked(std::string path);

    std::string boot() const override;
    OutputResult<std::vector<DisplayEntry>> active() override;
    OutputResult<void> turnOff(const std::vector<OutputRecord::Target>& targets, uint32_t virtualID) override;
    OutputResult<void> enable(const OutputRecord::Target& target) override;
    OutputResult<void> restoreOrigins(const OutputRecord& record, const std::vector<DisplayEntry>& active) override;
    uint32_t mainID() override;
    OutputResult<void> removeLeftoverVirtualDisplays() override;

private:
    std::shared_ptr<SimulatedDisplays> state_;
};
