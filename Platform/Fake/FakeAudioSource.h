#pragma once
// A system-audio source for tests: the test pushes buffers as the sound server's thread would, or
// makes the start fail. State is shared so the test can look after the engine took the source.

#include "Platform/Media/AudioCapturer.h"

#include <memory>

class FakeAudioSource final : public AudioSource {
public:
    struct State {
        std::optional<CaptureStreamError> failStart;
        SampleHandler onSamples;
        ErrorHandler onError;
        bool started = false;
        bool stopped = false;
        // Delivers a buffer as the capture thread would; nothing once stopped.
        void push(AudioSampleBuffer buffer) {
            if (started && !stopped && onSamples) onSamples(std::move(buffer));
        }
    };

    explicit FakeAudioSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool start(SampleHandler onSamples, ErrorHandler onError, CaptureStreamError* error) override {
        if (state_->failStart) {
            if (error) *error = *state_->failStart;
            return false;
        }
        state_->onSamples = std::move(onSamples);
        state_->onError = std::move(onError);
        state_->started = true;
        return true;
    }
    void stop() override { state_->stopped = true; }

private:
    std::shared_ptr<State> state_;
};
