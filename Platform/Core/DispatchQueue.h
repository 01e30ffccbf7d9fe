#pragma once
// Serial dispatch queues: every owner (session, capture engine, diagnostics, ...) does its work on
// one of these, and public operations called from other threads re-post onto the owner's queue.
//
// Production queues are Asio strands over one process-wide thread pool (DispatchQueue::create);
// tests use ManualLoop (Platform/Fake) with a fake clock so nothing sleeps.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// A cancellable handle to one piece of scheduled work. Cancelling after the work ran does nothing.
// Thread-safe.
class WorkItem {
public:
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

using WorkItemPtr = std::shared_ptr<WorkItem>;

class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;

    virtual const std::string& label() const = 0;

    // Runs fn later on this queue, after every block posted before it.
    virtual void async(std::function<void()> fn) = 0;

    // Runs fn on this queue once `seconds` have passed on the queue's clock, unless the returned
    // item is cancelled first. A negative or zero delay means "as soon as possible".
    virtual WorkItemPtr asyncAfter(double seconds, std::function<void()> fn) = 0;

    // Runs fn on this queue and waits for it. Called on the queue itself it runs fn inline instead
    // of deadlocking. Never call it from a queue that this queue may itself wait on.
    virtual void sync(const std::function<void()>& fn) = 0;

    // True while the calling thread is running a block of this queue.
    virtual bool isCurrent() const = 0;

    // The queue's clock in seconds of system uptime (a fake clock under ManualLoop). Budgets,
    // deadlines and send times of the queue's owner are measured on it.
    virtual double now() const = 0;

    // A serial queue on the process-wide pool.
    static std::shared_ptr<DispatchQueue> create(std::string label);
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

// The main (UI) queue. The application installs a Qt-backed queue at start-up; tests install a
// manual one. Without an installation, a process-wide serial queue named "main" stands in.
namespace MainQueue {
DispatchQueuePtr get();
void install(DispatchQueuePtr queue);
}  // namespace MainQueue

// Closing flag shared between an owner and the callbacks it hands out. Callbacks capture the
// shared_ptr (or a weak_ptr to the owner) and do nothing once the owner has closed.
class TaskSafety {
public:
    static std::shared_ptr<TaskSafety> make() { return std::make_shared<TaskSafety>(); }
    void close() { alive_.store(false, std::memory_order_release); }
    bool alive() const { return alive_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> alive_{true};
};
