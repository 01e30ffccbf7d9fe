#pragma once
// Helpers for tests against the X servers scripts/test starts: the server addresses from the
// environment, a watchdog so a stuck server fails the test instead of hanging it, and a collector for
// change notifications.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/X11/DisplaySystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

inline const DisplayDescription* find(const std::vector<DisplayDescription>& list, const std::string& connector)
{
    for (const auto& d : list) {
        if (d.connector == connector) return &d;
    }
    return nullptr;
}

}  // namespace XTestSupport
