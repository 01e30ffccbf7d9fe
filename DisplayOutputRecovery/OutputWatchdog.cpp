#include "DisplayOutputRecovery/OutputWatchdog.h"

#include "DisplayOutputRecovery/OutputJournal.h"
#include "DisplayOutputRecovery/OutputTopology.h"
#include "DisplayOutputRecovery/OutputTransaction.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Paths.h"
#include "Platform/Desktop/DesktopBackendProbe.h"
#include "Platform/Desktop/WindowList.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace OutputWatchdog {
namespace {

// Confirmation of a switch-off: the agent waits 1500 ms for "A", so 20 looks 40 ms apart fit well inside.
constexpr int kConfirmRounds = 20;
constexpr double kConfirmPause = 0.040;
// Restore pacing: nine quick retries while displays wake up, then a slow poll for as long as it takes.
constexpr int kQuickRounds = 10;
constexpr double kQuickPause = 0.100;
constexpr double kSlowPause = 2.0;
// A guard whose agent died: the server drops the agent's hold on its display as soon as it notices
// the closed connection, so quick looks first, then slower ones, and after about half a minute the
// journal is left for the next agent start.
constexpr int kGuardQuickRounds = 40;
constexpr double kGuardQuickPause = 0.050;
constexpr int kGuardRounds = 70;
constexpr double kGuardSlowPause = 1.0;

enum class Mode { watch, recover, guard, recoverDisplay };

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void writeStatus(const Environment& env, char status) { env.report(status); }

void writeToStandardOutput(char status) {
    // One unbuffered byte; a pipe the agent already closed fails quietly (SIGPIPE is ignored).
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, &status, 1);
}

// Anything on the lifetime token (data, end of file, hang-up, error) means the agent is gone or
// speaking out of turn.
bool inputReportsAnything(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (true) {
        const int n = ::poll(&p, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        return n != 0;
    }
}

void awaitInputEnd(int fd) {
    char byte;
    while (true) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        return;  // any byte, end of file or error ends the wait; content is never read as a command
    }
}

bool confirmsSwitchOff(OutputDriver& driver, uint32_t virtualID) {
    const auto active = driver.active();
    if (!active || active->size() != 1) return false;
    const DisplayEntry& only = active->front();
    return only.id == virtualID && only.orvane && !only.mirrored && driver.mainID() == virtualID;
}

OutputResult<void> watch(const std::vector<std::string>& arguments, const Environment& env,
                         OutputTransaction& transaction) {
    if (arguments.size() != 3) return OutputFault::unavailable();
    const auto request = OutputRequest::fromArgument(arguments[2]);
    if (!request) return request.fault();
    if (inputReportsAnything(env.input)) return OutputFault::unavailable();
    const auto existing = transaction.journal()->load();
    if (!existing) return existing.fault();
    if (existing.value()) return OutputFault::unavailable();
    if (auto disabled = transaction.disable(*request); !disabled) return disabled;

    for (int round = 0; round < kConfirmRounds; ++round) {
        if (inputReportsAnything(env.input)) return OutputFault::invalidTopology();
        const auto driver = env.makeDriver();
        if (confirmsSwitchOff(*driver, request->virtualID)) {
            Log::notice(kLogCategory, "External output switched off; virtual desktop confirmed");
            writeStatus(env, kStatusActive);
            awaitInputEnd(env.input);
            return {};
        }
        env.sleep(kConfirmPause);
    }
    return OutputFault::invalidTopology();
}

int restoreLoop(const Environment& env, OutputTransaction& transaction) {
    bool handoverWritten = false;
    for (int round = 0;;) {
        bool failed = false;
        const auto restored = transaction.restore();
        if (restored && *restored) {
            Log::notice(kLogCategory, "Physical output recovery completed");
            writeStatus(env, kStatusRestored);
            return kExitRestored;
        }
        if (!restored) {
            failed = true;
        } else if (!handoverWritten) {
            const auto visible = transaction.physicalMainAvailable(true);
            if (!visible) {
                failed = true;
            } else if (*visible) {
                writeStatus(env, kStatusHandover);
                handoverWritten = true;
            }
        }
        if (failed) {
            // Errors are retried for as long as the journal still says what to restore.
            const auto journal = transaction.journal()->load();
            if (!journal || !journal.value()) return kExitFailed;
        }
        ++round;
        env.sleep(round < kQuickRounds ? kQuickPause : kSlowPause);
    }
}

void rememberWindowsOnOurDisplays(OutputDriver& driver, WindowRescue& rescue) {
    const auto active = driver.active();
    if (!active) return;
    for (const DisplayEntry& e : *active) {
        if (e.orvane) rescue.rememberWindows(e.id);
    }
}

// Our display goes (only once its process has ended), then the recorded arrangement and main display
// come back, then the windows it leaves out of reach. While a switch-off journal says the physical
// outputs are still off, their helper brings them back first: removing our display before would leave
// nothing on.
int putBackArrangement(const Environment& env, OutputTransaction& transaction) {
    const std::string switchOff = Paths::join(transaction.journal()->directory(), OutputJournal::kFileName);
    const auto& driver = transaction.driver();
    const auto rescue = env.makeRescue ? env.makeRescue() : nullptr;
    for (int round = 0; round < kGuardRounds; ++round) {
        if (round > 0) env.sleep(round < kGuardQuickRounds ? kGuardQuickPause : kGuardSlowPause);
        if (round < kGuardQuickRounds && fileExists(switchOff)) continue;
        if (rescue) rememberWindowsOnOurDisplays(*driver, *rescue);
        if (!driver->removeLeftoverVirtualDisplays()) continue;
        const auto active = driver->active();
        if (!active) continue;
        if (std::any_of(active->begin(), active->end(), [](const DisplayEntry& e) { return e.orvane; })) continue;
        const auto restored = transaction.restore();
        if (restored && *restored) {
            Log::notice(kLogCategory, "Virtual display removed; display arrangement restored");
            if (rescue) rescue->rescueIfNeeded();
            writeStatus(env, kStatusRestored);
            return kExitRestored;
        }
        if (!restored) {
            const auto journal = transaction.journal()->load();
            if (!journal || !journal.value()) break;  // nothing readable left to restore from
        }
    }
    Log::error(kLogCategory, "Display arrangement not restored; its journal is kept for the next start");
    writeStatus(env, kStatusFailed);
    return kExitFailed;
}

OutputResult<void> startGuard(const std::vector<std::string>& arguments, OutputTransaction& transaction) {
    const auto request = OutputRequest::fromArgument(arguments[2]);
    if (!request) return request.fault();
    const auto existing = transaction.journal()->load();
    if (!existing) return existing.fault();
    if (existing.value()) return OutputFault::invalidTopology();  // a guard's work not yet finished
    const auto active = transaction.driver()->active();
    if (!active) return active.fault();
    const auto record = OutputRecord::make(*request, *active, transaction.driver()->boot());
    if (!record) return OutputFault::invalidTopology();
    return transaction.journal()->save(*record);
}

int guard(const std::vector<std::string>& arguments, const Environment& env, OutputTransaction& transaction) {
    if (auto started = startGuard(arguments, transaction); !started) {
        Log::error(kLogCategory, "Virtual display guard unavailable: " + started.fault().description());
        writeStatus(env, kStatusFailed);
        return kExitFailed;
    }
    writeStatus(env, kStatusActive);
    char byte = 0;
    ssize_t n = 0;
    do {
        n = ::read(env.input, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && byte == kGuardRelease) {
        if (!transaction.journal()->clear()) return kExitFailed;
        writeStatus(env, kStatusRestored);
        return kExitRestored;
    }
    Log::notice(kLogCategory, "Agent ended while its virtual display was up; removing it");
    return putBackArrangement(env, transaction);
}

void sleepFor(double seconds) {
    timespec ts{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

bool isValidBundleID(std::string_view id) {
    if (id.size() > kMaxBundleIDBytes || id.rfind(kAgentBundleID, 0) != 0) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

Environment systemEnvironment() {
    Environment env;
    env.applicationSupport = Paths::applicationSupport();
    env.makeDriver = systemOutputDriverFactory();
    // A GNOME compositor places the windows of a monitor that goes itself.
    if (DesktopBackendProbe::current() != DesktopBackend::gnome) {
        env.makeRescue = []() -> std::unique_ptr<WindowRescue> {
            std::shared_ptr<DisplaySystem> displays = DisplaySystem::create();
            if (!displays) return nullptr;
            return std::make_unique<WindowRescue>(WindowRescue::systemEnvironment(WindowList::create(), displays));
        };
    }
    env.report = writeToStandardOutput;
    env.sleep = sleepFor;
    return env;
}

int run(const std::vector<std::string>& arguments) { return run(arguments, systemEnvironment()); }

int run(const std::vector<std::string>& arguments, const Environment& env) {
    ::signal(SIGPIPE, SIG_IGN);
    if (arguments.size() < 2) return kExitRefused;
    Mode mode;
    if (arguments[0] == "watch") {
        mode = Mode::watch;
    } else if (arguments[0] == "recover") {
        mode = Mode::recover;
    } else if (arguments[0] == "guard" && arguments.size() == 3) {
        mode = Mode::guard;
    } else if (arguments[0] == "recover-display") {
        mode = Mode::recoverDisplay;
    } else {
        return kExitRefused;
    }
    if (!isValidBundleID(arguments[1])) return kExitRefused;
    const std::string folder = Paths::join(env.applicationSupport, arguments[1]);

    if (mode == Mode::guard || mode == Mode::recoverDisplay) {
        auto journal =
            std::make_shared<OutputJournal>(folder, OutputJournal::kDisplayFileName, OutputJournal::kDisplayLockName);
        OutputTransaction transaction(journal, env.makeDriver());
        if (!journal->lock()) {
            writeStatus(env, kStatusFailed);
            return kExitFailed;
        }
        if (mode == Mode::guard) return guard(arguments, env, transaction);
        const auto left = journal->load();
        if (!left) {
            Log::error(kLogCategory, "Virtual display journal unreadable: " + left.fault().description());
            writeStatus(env, kStatusFailed);
            return kExitFailed;
        }
        if (!left.value()) {
            writeStatus(env, kStatusRestored);
            return kExitRestored;
        }
        return putBackArrangement(env, transaction);
    }

    auto journal = std::make_shared<OutputJournal>(folder);
    OutputTransaction transaction(journal, env.makeDriver());
    if (!journal->lock()) {
        writeStatus(env, kStatusFailed);
        return kExitFailed;
    }
    if (mode == Mode::watch) {
        if (auto watched = watch(arguments, env, transaction); !watched) {
            Log::error(kLogCategory, "External output switch unavailable: " + watched.fault().description());
            writeStatus(env, kStatusFailed);
        }
    }
    return restoreLoop(env, transaction);
}

std::string directory(const std::string& bundleID) { return Paths::join(Paths::applicationSupport(), bundleID); }

bool pending(const std::string& bundleID) { return fileExists(Paths::join(directory(bundleID), OutputJournal::kFileName)); }

bool displayGuardPending(const std::string& bundleID) {
    return fileExists(Paths::join(directory(bundleID), OutputJournal::kDisplayFileName));
}

std::map<std::string, OutputPoint> physicalLayoutSnapshot() { return physicalLayoutSnapshot(systemOutputDriverFactory()); }

std::map<std::string, OutputPoint> physicalLayoutSnapshot(const OutputDriverFactory& makeDriver) {
    const auto driver = makeDriver();
    const auto active = driver->active();
    if (!active || active->empty()) return {};
    std::map<std::string, OutputPoint> layout;
    size_t atOrigin = 0;
    uint32_t originID = 0;
    for (const DisplayEntry& e : *active) {
        if (!OutputTopology::isCandidate(e) || e.uuid.empty()) return {};
        if (!layout.emplace(e.uuid, e.bounds.origin()).second) return {};
        if (e.bounds.origin() == OutputPoint{0, 0}) {
            ++atOrigin;
            originID = e.id;
        }
    }
    if (atOrigin != 1 || originID != driver->mainID()) return {};
    return layout;
}

bool ownsOnlyActiveDisplay(uint32_t id) { return ownsOnlyActiveDisplay(id, systemOutputDriverFactory()); }

bool ownsOnlyActiveDisplay(uint32_t id, const OutputDriverFactory& makeDriver) {
    return confirmsSwitchOff(*makeDriver(), id);
}

bool hasVisibleOwnedMain(const std::string& bundleID) {
    return hasVisibleOwnedMain(bundleID, Paths::applicationSupport(), systemOutputDriverFactory());
}

bool hasVisibleOwnedMain(const std::string& bundleID, const std::string& applicationSupport,
                         const OutputDriverFactory& makeDriver) {
    OutputTransaction transaction(std::make_shared<OutputJournal>(Paths::join(applicationSupport, bundleID)),
                                  makeDriver());
    const auto visible = transaction.physicalMainAvailable(false);
    return visible && *visible;
}

}  // namespace OutputWatchdog
