#pragma once
// Fixtures shared by the output-recovery tests: a temporary folder and a small display system.
//
//   +---------+---------+      A (id 1) main, B (id 2) to its right,
//   |  A 0,0  | B 1920,0|      our virtual display V (id 9) further right until the switch.
//   +---------+---------+

#include "DisplayOutputRecovery/SimulatedOutputDriver.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace OutputTestSupport {

inline const std::string kUUIDA = "0c6b3f5e-0000-4000-8000-00000000000a";
inline const std::string kUUIDB = "0c6b3f5e-0000-4000-8000-00000000000b";
inline const std::string kUUIDV = "0c6b3f5e-0000-4000-8000-0000000000ff";
inline const std::string kBoot = "5b1c7f0e-3a57-4c1b-9f7e-0d1a2b3c4d5e";

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/orvane-output-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline DisplayEntry physical(uint32_t id, const std::string& uuid, double x, double y = 0) {
    DisplayEntry e;
    e.id = id;
    e.uuid = uuid;
    e.bounds = {x, y, 1920, 1080};
    e.physical = true;
    return e;
}

inline DisplayEntry ours(uint32_t id, const std::string& uuid, double x, double y = 0) {
    DisplayEntry e;
    e.id = id;
    e.uuid = uuid;
    e.bounds = {x, y, 2560, 1440};
    e.orvane = true;
    return e;
}

// A at (0, 0) and main, B at (1920, 0), ours at (3840, 0).
inline std::shared_ptr<SimulatedDisplays> twoScreensAndOurs() {
    auto state = std::make_shared<SimulatedDisplays>();
    state->boot = kBoot;
    state->displays = {{physical(1, kUUIDA, 0)}, {physical(2, kUUIDB, 1920)}, {ours(9, kUUIDV, 3840)}};
    state->main = 1;
    return state;
}

inline OutputRequest requestForTwoScreens() { return OutputRequest(9, {{kUUIDA, {0, 0}}, {kUUIDB, {1920, 0}}}); }

inline OutputRecord recordForTwoScreens() {
    OutputRecord record;
    record.boot = kBoot;
    record.virtualUUID = kUUIDV;
    record.targets = {{1, kUUIDA, {0, 0}, std::nullopt}, {2, kUUIDB, {1920, 0}, std::nullopt}};
    return record;
}

}  // namespace OutputTestSupport
