#include "Platform/Core/DispatchQueue.h"

#include "Platform/Core/ThreadName.h"
#include "Platform/Core/Uptime.h"

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The process-wide pool every strand runs on. Deliberately leaked: queues may still post during
// static destruction, and the worker threads end with the process.
class Pool {
public:
    static Pool& shared() {
        static Pool* pool = new Pool();
        return *pool;
    }
    asio::io_context& context() { return context_; }

private:
    Pool() : guard_(asio::make_work_guard(context_)) {
        const unsigned n = std::max(8u, 2 * std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            std::thread([this] {
                nameThisThread("orvane.queues");
                context_.run();
            }).detach();
        }
    }
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

class StrandQueue final : public DispatchQueue {
public:
    explicit StrandQueue(std::string label)
        : label_(std::move(label)), strand_(asio::make_strand(Pool::shared().context())) {}

    const std::string& label() const override { return label_; }

    void async(std::function<void()> fn) override { asio::post(strand_, std::move(fn)); }

    WorkItemPtr asyncAfter(double seconds, std::function<void()> fn) override {
        auto item = std::make_shared<WorkItem>();
        if (seconds <= 0) {
            asio::post(strand_, [item, fn = std::move(fn)] {
                if (!item->isCancelled()) fn();
            });
            return item;
        }
        auto timer = std::make_shared<asio::steady_timer>(strand_);
        timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
        timer->async_wait([item, timer, fn = std::move(fn)](const std::error_code&) {
            if (!item->isCancelled()) fn();
        });
        return item;
    }

    void sync(const std::function<void()>& fn) override {
        if (isCurrent()) {
            fn();
            return;
        }
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        asio::post(strand_, [&] {
            fn();
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }

    bool isCurrent() const override { return strand_.running_in_this_thread(); }

    double now() const override { return Uptime::now(); }

private:
    std::string label_;
    asio::strand<asio::io_context::executor_type> strand_;
};

std::mutex mainLock;
DispatchQueuePtr mainQueue;

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label) {
    return std::make_shared<StrandQueue>(std::move(label));
}

namespace MainQueue {

DispatchQueuePtr get() {
    std::lock_guard<std::mutex> lock(mainLock);
    if (!mainQueue) mainQueue = DispatchQueue::create("main");
    return mainQueue;
}

void install(DispatchQueuePtr queue) {
    std::lock_guard<std::mutex> lock(mainLock);
    mainQueue = std::move(queue);
}

}  // namespace MainQueue
