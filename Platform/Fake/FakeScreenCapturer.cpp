#include "Platform/Fake/FakeScreenCapturer.h"

namespace {

class FakeScreenStream final : public ScreenStream {
public:
    FakeScreenStream(std::shared_ptr<FakeScreenCapturer::StreamRecord> record, FakeScreenCapturer* owner)
        : record_(std::move(record)), failStart_(owner->failStart), refuseUpdate_(owner->refuseUpdate) {}

    bool start(CaptureStreamError* error) override {
        if (failStart_) {
            if (error) *error = *failStart_;
            return false;
        }
        record_->started = true;
        return true;
    }
    bool update(const ScreenStreamConfiguration& configuration, CaptureStreamError* error) override {
        if (refuseUpdate_ || record_->stopped) {
            if (error) *error = CaptureStreamError::make(CaptureStreamCode::attemptToConfigureState, "refused");
            return false;
        }
        record_->configurations.push_back(configuration);
        return true;
    }
    void stop() override { record_->stopped = true; }

private:
    std::shared_ptr<FakeScreenCapturer::StreamRecord> record_;
    std::optional<CaptureStreamError> failStart_;
    bool refuseUpdate_;
};

}  // namespace

std::unique_ptr<ScreenStream> FakeScreenCapturer::makeStream(const DisplayRect& region,
                                                             const ScreenStreamConfiguration& configuration,
                                                             DispatchQueuePtr queue, ScreenStream::FrameHandler onFrame,
                                                             ScreenStream::StopHandler onStop) {
    auto record = std::make_shared<StreamRecord>();
    record->region = region;
    record->configurations.push_back(configuration);
    record->queue = std::move(queue);
    record->onFrame = std::move(onFrame);
    record->onStop = std::move(onStop);
    streams.push_back(record);
    return std::make_unique<FakeScreenStream>(record, this);
}

void FakeScreenCapturer::deliverComplete(size_t stream, double pts, std::optional<std::vector<DisplayRect>> dirty) {
    auto record = streams.at(stream);
    const ScreenStreamConfiguration& c = record->configurations.back();
    auto image = PixelBuffer::allocate(record->region.width, record->region.height, nullptr);
    image->width = c.width;
    image->height = c.height;
    ScreenFrame frame{ScreenFrameStatus::complete, image, pts, std::move(dirty)};
    record->queue->async([record, frame] {
        if (!record->stopped && record->onFrame) record->onFrame(frame);
    });
}

void FakeScreenCapturer::deliverStatus(size_t stream, ScreenFrameStatus status, double pts) {
    auto record = streams.at(stream);
    ScreenFrame frame{status, nullptr, pts, std::nullopt};
    record->queue->async([record, frame] {
        if (!record->stopped && record->onFrame) record->onFrame(frame);
    });
}
