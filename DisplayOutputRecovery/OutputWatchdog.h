#pragma once
// The helper program (run) and the agent's read-only queries on the helper's journal.
//
// run() is the whole of OrvaneDisplayWatchdog: single-threaded, it blocks while the outputs are off.
// The agent talks to it through single status bytes on its stdout ("A", "F", "H", "R") and its exit
// status; its stdin is the agent's lifetime token. Logs go to stderr only (category "DisplayOutput").
//
// Commands (the first argument):
//   watch <bundle> <request>    switch the physical outputs off and bring them back when the token ends
//   recover <bundle>            bring back outputs a journal still records as off
//   guard <bundle> <request>    while our virtual display exists: journal the arrangement before it
//                               (the request's layout), answer "A", and wait on the token. A release
//                               byte ("D") means the agent removed the display itself: the journal goes
//                               and nothing changes. Anything else (the agent died) removes our
//                               displays whose process has ended and puts the arrangement and the main
//                               display back from the journal.
//   recover-display <bundle>    finish what a guard's journal still records (a guard that died too)
//
// The queries run on the agent's main thread, take no lock and never write the journal: it belongs to
// the helper. Each builds its own driver and journal object and drops them before returning.

#include "DisplayOutputRecovery/OutputDriver.h"
#include "DisplayOutputRecovery/WindowRescue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace OutputWatchdog {

// The agent's bundle identifier, which names its journal folder; the helper accepts only names
// that begin with it.
inline constexpr const char* kAgentBundleID = "com.ambrel.corvex.agent";
inline constexpr size_t kMaxBundleIDBytes = 128;
inline constexpr const char* kLogCategory = "DisplayOutput";

// Exit statuses of the helper.
inline constexpr int kExitRestored = 0;  // outputs back, or nothing recorded ("R" written)
inline constexpr int kExitFailed = 1;    // lock refused, or the journal was lost after an error
inline constexpr int kExitRefused = 2;   // command line refused; nothing touched

// Status bytes on the helper's stdout.
inline constexpr char kStatusActive = 'A';     // outputs off, our virtual display the only, main one
inline constexpr char kStatusFailed = 'F';     // lock refused, or the switch-off failed
inline constexpr char kStatusHandover = 'H';   // a recorded display is main again, others still missing
inline constexpr char kStatusRestored = 'R';   // nothing remains to restore

// The one byte the agent may write on a guard's token: it removed its virtual display itself.
inline constexpr char kGuardRelease = 'D';

// What the helper runs on. The system one: the XDG data folder, the display system's driver, fd 0 as
// the lifetime token, status bytes written unbuffered to fd 1, real sleeps. Tests pass a simulated
// driver, a pipe, a recorder of status bytes and a sleep that only records.
struct Environment {
    std::string applicationSupport;
    OutputDriverFactory makeDriver;
    // Moves windows our removed display leaves out of reach back; none where the desktop places them
    // itself (GNOME) or no window manager can be reached.
    std::function<std::unique_ptr<WindowRescue>()> makeRescue;
    int input = 0;
    std::function<void(char status)> report;
    std::function<void(double seconds)> sleep;
};
Environment systemEnvironment();

// The helper: `arguments` without the program name. Returns the exit status.
int run(const std::vector<std::string>& arguments);
int run(const std::vector<std::string>& arguments, const Environment& environment);

// Starts with kAgentBundleID, at most 128 bytes, only [A-Za-z0-9.-].
bool isValidBundleID(std::string_view bundleID);

// Agent queries.
std::string directory(const std::string& bundleID);
bool pending(const std::string& bundleID);
// A guard's journal is left: our virtual display's arrangement may still need putting back.
bool displayGuardPending(const std::string& bundleID);
// UUID -> origin of every active display when all are recordable (physical, unmirrored, not ours,
// distinct non-empty UUIDs, exactly one at (0, 0) and it is main); empty otherwise.
std::map<std::string, OutputPoint> physicalLayoutSnapshot();
std::map<std::string, OutputPoint> physicalLayoutSnapshot(const OutputDriverFactory& makeDriver);
// `id` is the only active display, ours, unmirrored and main: the helper's confirmation test.
bool ownsOnlyActiveDisplay(uint32_t id);
bool ownsOnlyActiveDisplay(uint32_t id, const OutputDriverFactory& makeDriver);
// A display the journal of this boot records is visible as main at (0, 0).
bool hasVisibleOwnedMain(const std::string& bundleID);
bool hasVisibleOwnedMain(const std::string& bundleID, const std::string& applicationSupport,
                         const OutputDriverFactory& makeDriver);

}  // namespace OutputWatchdog

// The driver factory of the display system this build runs on.
OutputDriverFactory systemOutputDriverFactory();
