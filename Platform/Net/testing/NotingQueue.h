#pragma once
// A queue for the listener tests that notes something (how many bytes a client's socket holds or has
// received, say) as each task is posted, and hands that note to the task when it runs: whether an
// owner heard of an event before the peer could.

#include "Platform/Core/DispatchQueue.h"

#include <cstdint>
#include <functional>
#include <string>

class NotingQueue final : public DispatchQueue {
public:
    explicit NotingQueue(std::function<uint64_t()> note) : note_(std::move(note)) {}
    const std::string& label() const override { return inner_->label(); }
    void async(std::function<void()> fn) override {
        const uint64_t noted = note_();
        inner_->async([this, noted, fn = std::move(fn)] {
            notedAtPost = noted;
            fn();
        });
    }
    WorkItemPtr asyncAfter(double seconds, std::function<void()> fn) override { return inner_->asyncAfter(seconds, std::move(fn)); }
    void sync(const std::function<void()>& fn) override { inner_->sync(fn); }
    bool isCurrent() const override { return inner_->isCurrent(); }
    double now() const override { return inner_->now(); }

    uint64_t notedAtPost = 0;  // the running task's note

private:
    std::function<uint64_t()> note_;
    DispatchQueuePtr inner_ = DispatchQueue::create("test.noting");
};
