#pragma once
// What every capturer's stream shares: its configuration (changed by update() from any thread, read
// by the capture thread under the lock), the stop flag, and the condition its capture thread sleeps on.

#include "Platform/Desktop/ScreenCapturer.h"

#include <condition_variable>
#include <mutex>

class ScreenStreamControl : public ScreenStream {
public:
    bool update(const ScreenStreamConfiguration& configuration, CaptureStreamError* error) override {
        if (!isUsableStreamConfiguration(configuration)) {
            if (error) *error = CaptureStreamError::make(CaptureStreamCode::invalidParameter, "bad capture size or interval");
            return false;
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) {
            if (error) *error = CaptureStreamError::make(CaptureStreamCode::attemptToConfigureState, "stream stopped");
            return false;
        }
        configuration_ = configuration;
        return true;
    }

protected:
    explicit ScreenStreamControl(const ScreenStreamConfiguration& configuration) : configuration_(configuration) {}

    // Marks the stream stopped and wakes its capture thread.
    void markStopped() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

    ScreenStreamConfiguration configuration_;  // under lock_ once started
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
};
