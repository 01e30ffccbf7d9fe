#pragma once
// A screen capturer for tests: streams record their region and configuration, and the test delivers
// frames (on the stream's queue, as the real one does) or stops a stream with an error.

#include "Platform/Desktop/ScreenCapturer.h"

#include <memory>
#include <vector>

class FakeScreenCapturer final : public ScreenCapturer {
public:
    struct StreamRecord {
        DisplayRect region;
        std::vector<ScreenStreamConfiguration> configurations;  // the first, then every update
        DispatchQueuePtr queue;
        ScreenStream::FrameHandler onFrame;
        ScreenStream::StopHandler onStop;
        bool started = false;
        bool stopped = false;
    };

    // Knobs for the next streams.
    std::optional<CaptureStreamError> failStart;
    bool refuseUpdate = false;

    std::vector<std::shared_ptr<StreamRecord>> streams;

    std::unique_ptr<ScreenStream> makeStream(const DisplayRect& region, const ScreenStreamConfiguration& configuration,
                                             DispatchQueuePtr queue, ScreenStream::FrameHandler onFrame,
                                             ScreenStream::StopHandler onStop) override;

    // A complete frame of the stream's current picture size, posted to its queue.
    void deliverComplete(size_t stream, double pts, std::optional<std::vector<DisplayRect>> dirty = std::nullopt);
    void deliverStatus(size_t stream, ScreenFrameStatus status, double pts);
};
