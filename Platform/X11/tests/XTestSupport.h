#pragma once
// Helpers for tests against the X servers scripts/test starts: the server addresses from the
// environment, a watchdog so a stuck server fails the test instead of hanging it, and a collector for
// change notifications.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace XTestSupport {

inline std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Runs `body` on a helper thread. If it has not finished after `seconds` the server is stuck: report it
// and end the process, so ctest shows a failure rather than waiting for its own timeout.
inline void withTimeout(double seconds, const std::function<void()>& body)
{
    std::packaged_task<void()> task(body);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "X server did not answer within %.0f s; giving up\n", seconds);
        std::fflush(stderr);
        std::_Exit(3);
    }
    runner.join();
    done.get();
}

// Collects the change events of one observation, delivered on a real queue.
class EventLog {
public:
    explicit EventLog(DisplaySystem& system)
        : queue_(DispatchQueue::create("test.display-events")),
          observation_(system.observe(queue_, [this](const DisplayChangeEvent& e) {
              std::lock_guard lock(mutex_);
              events_.push_back(e);
              changed_.notify_all();
          }))
    {
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    // Waits up to 5 s for an event matching `match`.
    bool waitFor(const std::function<bool(const DisplayChangeEvent&)>& match)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto& e : events_) {
                if (match(e)) return true;
            }
            return false;
        });
    }
    bool waitForAny()
    {
        return waitFor([](const DisplayChangeEvent&) { return true; });
    }
    bool waitForOutput(DisplayID id)
    {
        return waitFor([id](const DisplayChangeEvent& e) { return e.kind == DisplayChangeEvent::Kind::output && e.id == id; });
    }

private:
    DispatchQueuePtr queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DisplayChangeEvent> events_;
    std::unique_ptr<DisplayObservation> observation_;
};

// An Xvfb of the test's own, so it can be stopped under a connection; it announces its display
// number on a pipe (-displayfd) and is stopped at the latest when this goes. `screen` is Xvfb's
// WxHxDepth of screen 0.
class PrivateXvfb {
public:
    explicit PrivateXvfb(const std::string& screen = "1024x768x24")
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "+extension", "RANDR",
                              "-nolisten", "tcp", nullptr};
        const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) pid_ = 0;
        std::string number;
        char c = 0;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        close(fds[0]);
        if (!number.empty()) address_ = ":" + number;
    }
    ~PrivateXvfb() { stop(); }
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    // ":N", or empty when the server did not start.
    const std::string& address() const { return address_; }

    // SIGTERM lets the server close its clients; SIGKILL drops them as a crash would.
    void stop(int signal = SIGTERM)
    {
        if (pid_ <= 0) return;
        kill(pid_, signal);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    std::string address_;
};

inline const DisplayDescription* find(const std::vector<DisplayDescription>& list, const std::string& connector)
{
    for (const auto& d : list) {
        if (d.connector == connector) return &d;
    }
    return nullptr;
}

}  // namespace XTestSupport
