#pragma once
// The one-frame hand-off from a capture thread to the consumer's queue. The capture thread puts a
// frame in and the consumer's queue takes it out; a frame put in while one waits replaces it, except
// that a waiting picture is never replaced by a mere status report. The capture thread waits for the
// consumer before it takes a new picture, so a picture is never older than the screen by more than
// one encode. Shared with the blocks it posts, so a stream may go while a block is still queued.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Desktop/ScreenCapturer.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class ScreenFrameMailbox : public std::enable_shared_from_this<ScreenFrameMailbox> {
public:
    ScreenFrameMailbox(DispatchQueuePtr queue, ScreenStream::FrameHandler onFrame)
        : queue_(std::move(queue)), onFrame_(std::move(onFrame)) {}

    void deliver(ScreenFrame frame) {
        bool post = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!open_) return;
            if (frame_) {
                if (frame_->status == ScreenFrameStatus::complete && frame.status != ScreenFrameStatus::complete) return;
            } else {
                post = true;
            }
            frame_ = std::move(frame);
        }
        if (!post) return;
        queue_->async([self = shared_from_this()] { self->handOver(); });
    }

    // Waits while a delivered frame is pending or being handled. False once closed.
    bool waitForConsumer() {
        std::unique_lock<std::mutex> guard(lock_);
        consumerIdle_.wait(guard, [this] { return !open_ || (!frame_ && !busy_); });
        return open_;
    }

    // No handler runs once the handler running now (if any) returns; waiting capture threads wake.
    void close() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = false;
            frame_.reset();
            onFrame_ = nullptr;
        }
        consumerIdle_.notify_all();
    }

private:
    void handOver() {
        std::optional<ScreenFrame> taken;
        ScreenStream::FrameHandler handler;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!open_) return;
            taken.swap(frame_);
            handler = onFrame_;
            busy_ = true;
        }
        if (taken && handler) handler(std::move(*taken));
        {
            std::lock_guard<std::mutex> guard(lock_);
            busy_ = false;
        }
        consumerIdle_.notify_all();
    }

    DispatchQueuePtr queue_;
    std::mutex lock_;
    std::optional<ScreenFrame> frame_;
    ScreenStream::FrameHandler onFrame_;
    bool open_ = true;
    bool busy_ = false;  // the consumer's handler is running
    std::condition_variable consumerIdle_;
};
