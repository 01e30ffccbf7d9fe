#include "Platform/Fake/ManualLoop.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

struct ManualLoop::Impl {
    struct Entry {
        double due;
        uint64_t sequence;
        const DispatchQueue* queue;
        WorkItemPtr item;
        std::function<void()> fn;
    };
    double now = 1000.0;  // uptime never starts at zero on a real machine either
    uint64_t nextSequence = 0;
    std::vector<Entry> entries;
    const DispatchQueue* running = nullptr;
    std::map<const DispatchQueue*, double> busyUntil;  // queues doing slow work (spend)

    // When an entry can start: its due time, or later while its queue is busy.
    double startOf(const Entry& e) const {
        const auto busy = busyUntil.find(e.queue);
        return busy == busyUntil.end() ? e.due : std::max(e.due, busy->second);
    }

    void post(const DispatchQueue* queue, double delay, WorkItemPtr item, std::function<void()> fn) {
        entries.push_back(Entry{now + std::max(0.0, delay), nextSequence++, queue, std::move(item), std::move(fn)});
    }

    // Index of the earliest entry due at or before `limit`, or -1.
    long nextDue(double limit) const {
        long best = -1;
        double bestStart = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            const double start = startOf(e);
            if (start > limit) continue;
            if (best < 0 || start < bestStart || (start == bestStart && e.sequence < entries[size_t(best)].sequence)) {
                best = long(i);
                bestStart = start;
            }
        }
        return best;
    }

    size_t runUntil(double limit) {
        size_t ran = 0;
        for (long i = nextDue(limit); i >= 0; i = nextDue(limit)) {
            Entry e = std::move(entries[size_t(i)]);
            entries.erase(entries.begin() + i);
            const double start = startOf(e);
            if (start > now) now = start;
            if (e.item && e.item->isCancelled()) continue;
            const DispatchQueue* previous = running;
            running = e.queue;
            e.fn();
            running = previous;
            ++ran;
        }
        return ran;
    }
};

namespace {

class ManualQueue final : public DispatchQueue {
public:
    ManualQueue(std::string label, std::weak_ptr<ManualLoop::Impl> loop) : label_(std::move(label)), loop_(std::move(loop)) {}

    const std::string& label() const override { return label_; }

    void async(std::function<void()> fn) override {
        if (auto loop = loop_.lock()) loop->post(this, 0, nullptr, std::move(fn));
    }

    WorkItemPtr asyncAfter(double seconds, std::function<void()> fn) override {
        auto item = std::make_shared<WorkItem>();
        if (auto loop = loop_.lock()) loop->post(this, seconds, item, std::move(fn));
        return item;
    }

    // Tests are single-threaded: sync runs the block inline, as if the queue had been idle.
    void sync(const std::function<void()>& fn) override {
        auto loop = loop_.lock();
        const DispatchQueue* previous = loop ? loop->running : nullptr;
        if (loop) loop->running = this;
        fn();
        if (loop) loop->running = previous;
    }

    bool isCurrent() const override {
        auto loop = loop_.lock();
        return loop && loop->running == this;
    }

    double now() const override {
        auto loop = loop_.lock();
        return loop ? loop->now : 0;
    }

private:
    std::string label_;
    std::weak_ptr<ManualLoop::Impl> loop_;
};

}  // namespace

ManualLoop::ManualLoop() : impl_(std::make_shared<Impl>()) {}
ManualLoop::~ManualLoop() = default;

DispatchQueuePtr ManualLoop::makeQueue(std::string label) {
    return std::make_shared<ManualQueue>(std::move(label), impl_);
}

double ManualLoop::now() const { return impl_->now; }

size_t ManualLoop::runReady() { return impl_->runUntil(impl_->now); }

void ManualLoop::advance(double seconds) {
    const double target = impl_->now + std::max(0.0, seconds);
    impl_->runUntil(target);
    impl_->now = target;
    impl_->runUntil(target);
}

size_t ManualLoop::pending() const { return impl_->entries.size(); }

void ManualLoop::spend(double seconds) {
    if (!impl_->running) return;
    double& busy = impl_->busyUntil[impl_->running];
    busy = std::max(busy, impl_->now) + std::max(0.0, seconds);
}
