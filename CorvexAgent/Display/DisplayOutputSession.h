#pragma once
// DisplayOutputSession: the agent's side of OrvaneDisplayWatchdog. It starts the helper as a child
// process, hands it the request to switch the physical outputs off, holds the helper's stdin open as
// the lifetime token while they are off, and reads the helper's one-byte status replies with bounded
// waits. When a watching helper ends while its journal still says outputs are off, it starts the
// helper again to recover.
//
// It also keeps a second helper, the guard, for as long as our virtual display exists: the guard
// journals the arrangement from before the display and, should the agent die without releasing it,
// removes the display and puts that arrangement and main display back.
//
// Queue: the main queue only, including the blocking waits (at most the confirmation time-out inside
// disableOutputs and the restore wait inside restoreOutputs). A helper's end is noticed on a reaper
// thread, which only hops onto the main queue.
// Ownership: one process-wide instance (shared()); the privacy controller, the launch-time recovery and
// the quit handling use it. Tests create their own with a scripted helper and fake journal queries.
// The journal belongs to the helper: this class only asks the queries about it.

#include "DisplayOutputRecovery/DisplayEntry.h"
#include "Platform/Core/DispatchQueue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DisplayOutputSession : public std::enable_shared_from_this<DisplayOutputSession> {
public:
    struct Environment {
        std::string helperPath;                   // the helper executable; empty: nothing can start
        std::string bundleID;                     // names the helper's journal folder
        DispatchQueuePtr mainQueue;               // where a helper's end is handled
        std::function<bool(const std::string& bundleID)> pending;
        std::function<bool(uint32_t virtualID)> ownsOnlyActiveDisplay;
        std::function<bool(const std::string& bundleID)> hasVisibleOwnedMain;
        std::function<bool(const std::string& bundleID)> displayGuardPending;
        // Set in the helper's environment on top of ours (tests point it at a scratch data folder).
        std::vector<std::pair<std::string, std::string>> helperEnvironment;
        int confirmTimeoutMS = 1500;   // the helper confirms well inside this (it tries for ~800 ms)
        int restoreWaitMS = 500;
    };

    // The installed helper (../libexec/orvane from the agent, or next to it), the agent's journal
    // queries and the process-wide main queue.
    static Environment systemEnvironment();
    // The helper this agent starts: found from the running program's own path; empty when missing.
    static std::string installedHelperPath();
    // The helper for an agent at `agentPath` (../libexec/orvane/, else the same folder); empty when none.
    static std::string helperBeside(const std::string& agentPath);
    static std::shared_ptr<DisplayOutputSession> shared();
    static std::shared_ptr<DisplayOutputSession> create(Environment environment);
    ~DisplayOutputSession();

    DisplayOutputSession(const DisplayOutputSession&) = delete;
    DisplayOutputSession& operator=(const DisplayOutputSession&) = delete;

    // Asks the helper to switch every physical output off while `virtualID` is the only active display.
    // True when the helper confirmed it for that display (or, asked again, when it still holds).
    [[nodiscard]] bool disableOutputs(uint32_t virtualID, const std::map<std::string, OutputPoint>& originalLayout);
    // Releases the token (or starts a recovering helper for a left-over journal). True only when no
    // helper is tracked and no journal is pending: the outputs are known to be back. False: retry later.
    [[nodiscard]] bool restoreOutputs();
    // At launch: a journal left by a crash gets a recovering helper (each journal its own).
    void startRecoveryIfPending();

    // Starts the guard of our virtual display `virtualID`, which was added to `originalLayout` (the
    // physical layout before it: UUID -> origin, one display at (0, 0)). True once the guard confirmed
    // its journal, or when one already guards. False without a layout or when the guard refused.
    [[nodiscard]] bool guardVirtualDisplay(uint32_t virtualID, const std::map<std::string, OutputPoint>& originalLayout);
    // The agent removed its virtual display itself: the guard drops its journal and ends.
    void releaseVirtualDisplayGuard();
    bool guardsVirtualDisplay() const { return guard_.token >= 0; }
    // The helper took over (reported "H" after the token was released), still runs, and a recorded
    // physical main display is visible: quitting need not wait for the rest of the recovery.
    [[nodiscard]] bool isRecoveryHandedOver() const;

    const std::string& bundleID() const { return environment_.bundleID; }
    bool hasWorker() const { return worker_ != nullptr; }
    // The guard process, while one runs (tests); -1 otherwise.
    int guardProcessID() const;
    // A helper is tracked or its journal is left: the outputs may still be off.
    [[nodiscard]] bool outputsMayBeOff() const { return worker_ != nullptr || pending(); }
    bool holdsLifetime() const { return lifetime_ >= 0; }
    std::optional<uint32_t> confirmedVirtual() const { return confirmedVirtual_; }

    // Blocks until the tracked helper has ended and its end has been posted to the main queue, or the
    // time-out passes (tests; the quit handling). False on time-out or without a helper.
    [[nodiscard]] bool awaitWorkerExit(int timeoutMS) const;

private:
    struct Worker;
    // A started helper with the agent's ends of its two pipes.
    struct Helper {
        std::shared_ptr<Worker> worker;
        int token = -1;    // write end of the helper's stdin
        int replies = -1;  // read end of the helper's stdout
    };

    explicit DisplayOutputSession(Environment environment);

    std::optional<Helper> spawn(const std::vector<std::string>& arguments);
    bool launch(const std::vector<std::string>& arguments);
    void launchGuard(const std::vector<std::string>& arguments);
    void clearGuard();
    std::optional<char> nextStatus(int timeoutMS) { return nextStatus(replies_, timeoutMS); }
    static std::optional<char> nextStatus(int replies, int timeoutMS);
    void releaseLifetime();
    void clearWorker();
    void workerEnded(const std::shared_ptr<Worker>& worker);
    bool workerRunning() const;
    bool pending() const;

    Environment environment_;
    std::shared_ptr<Worker> worker_;
    int lifetime_ = -1;   // write end of the helper's stdin; nothing is ever written to it
    int replies_ = -1;    // read end of the helper's stdout
    std::optional<uint32_t> confirmedVirtual_;
    bool watchdogAcceptedRecovery_ = false;
    Helper guard_;  // the guard of our virtual display, or the recovery of a guard's journal
};
