#include "Platform/Gnome/GnomeScreenCapturer.h"

#include "Platform/Core/Log.h"
#include "Platform/Core/Uptime.h"
#include "Platform/Gnome/GnomeBus.h"
#include "Platform/Gnome/PipeWireFrameStream.h"
#include "Platform/Gnome/ScreenCastSession.h"
#include "Platform/X11/ScreenFrameMailbox.h"
#include "Platform/X11/ScreenStreamControl.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr const char* kLog = "ScreenCapture";
constexpr double kIdleReportInterval = 1.0;
constexpr int kNodeTimeoutMs = 5000;
constexpr size_t kPoolSize = 8;  // the consumer's queue depth and then some

CaptureStreamError streamError(CaptureStreamCode code, std::string text) {
    return CaptureStreamError::make(code, std::move(text));
}

class GnomeScreenStream final : public ScreenStreamControl {
public:
    GnomeScreenStream(GnomeDesktop desktop, DisplayRect region, ScreenStreamConfiguration configuration,
                      DispatchQueuePtr queue, FrameHandler onFrame, StopHandler onStop)
        : ScreenStreamControl(configuration),
          desktop_(std::move(desktop)),
          region_(region),
          onStop_(std::move(onStop)),
          mailbox_(std::make_shared<ScreenFrameMailbox>(std::move(queue), std::move(onFrame))) {}

    ~GnomeScreenStream() override { stop(); }

    bool start(CaptureStreamError* error) override {
        if (started_) {
            if (error) *error = streamError(CaptureStreamCode::attemptToStartStreamState, "stream already started");
            return false;
        }
        started_ = true;
        if (region_.width < 1 || region_.height < 1 || !isUsableStreamConfiguration(configuration_)) {
            if (error) *error = streamError(CaptureStreamCode::invalidParameter, "bad capture size or interval");
            return false;
        }
        std::string failure;
        bus_ = GnomeBus::connect(desktop_.busAddress, &failure);
        if (!bus_) return fail(error, CaptureStreamCode::applicationConnectionInvalid, "session bus: " + failure);
        session_ = ScreenCastSession::create(bus_, {}, &failure);
        if (!session_) return fail(error, CaptureStreamCode::failedToStart, "screen cast: " + failure);
        const std::string stream = session_->recordArea(region_.x, region_.y, region_.width, region_.height,
                                                        ScreenCastSession::Cursor::hidden, &failure);
        if (stream.empty()) return fail(error, CaptureStreamCode::noCaptureSource, "screen cast area: " + failure);
        session_->onClosed([this] { ended(streamError(CaptureStreamCode::systemStoppedStream, "the compositor closed the screen cast")); });
        if (!session_->start(&failure)) return fail(error, CaptureStreamCode::failedToStart, "screen cast start: " + failure);
        const std::optional<uint32_t> node = session_->node(stream, kNodeTimeoutMs);
        if (!node) return fail(error, CaptureStreamCode::failedToStart, "the compositor published no stream");
        PipeWireFrameStream::Request request;
        request.socketPath = desktop_.resolvedPipewireSocket();
        request.node = *node;
        request.width = region_.width;
        request.height = region_.height;
        request.maxFrameRate = std::max(1, static_cast<int>(std::lround(1.0 / configuration_.minimumFrameInterval)));
        frames_ = PipeWireFrameStream::connect(
            request, [this](const PipeWireFrameStream::Picture& picture) { received(picture); }, nullptr,
            [this](const std::string& reason) { ended(streamError(CaptureStreamCode::systemStoppedStream, reason)); },
            &failure);
        if (!frames_) return fail(error, CaptureStreamCode::failedToStart, failure);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop() override {
        markStopped();
        mailbox_->close();
        if (thread_.joinable()) thread_.join();
        frames_.reset();  // no picture arrives after this
        if (session_) session_->stop();
        session_.reset();
        bus_.reset();
    }

private:
    bool fail(CaptureStreamError* error, CaptureStreamCode code, const std::string& text) {
        Log::error(kLog, text);
        if (error) *error = streamError(code, text);
        stop();
        return false;
    }

    // PipeWire's thread: keep the newest picture (copied: the buffer goes back to the compositor) and
    // the union of the changes since the last delivery.
    void received(const PipeWireFrameStream::Picture& picture) {
        uint8_t* pixels = nullptr;
        std::shared_ptr<PixelBuffer> image = freeImage(picture.width, picture.height, &pixels);
        if (!image) return;
        const double started = Uptime::now();
        const size_t rowBytes = static_cast<size_t>(picture.width) * 4;
        for (int row = 0; row < picture.height; ++row) {
            std::memcpy(pixels + static_cast<size_t>(row) * image->stride,
                        picture.data + static_cast<size_t>(row) * picture.stride, rowBytes);
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopped_) return;
            if (!latest_ || !picture.damage) {
                latestDamage_ = picture.damage ? std::optional<std::vector<DisplayRect>>(std::vector<DisplayRect>{})
                                               : std::nullopt;
            }
            if (picture.damage && latestDamage_) {
                for (const auto& rect : *picture.damage) {
                    latestDamage_->push_back(DisplayRect{rect.x, rect.y, rect.width, rect.height});
                }
            }
            latest_ = std::move(image);
            latestCopySeconds_ = Uptime::now() - started;
        }
        wake_.notify_all();
    }

    // An image of this size nobody holds any more (only this pool does), else a new one kept for reuse:
    // a stream at 60 pictures a second would otherwise allocate megabytes for each.
    std::shared_ptr<PixelBuffer> freeImage(int width, int height, uint8_t** pixels) {
        for (auto& image : pool_) {
            if (image.use_count() == 1 && image->sourceWidth == width && image->sourceHeight == height) {
                *pixels = const_cast<uint8_t*>(image->data);
                return image;
            }
        }
        std::shared_ptr<PixelBuffer> image = PixelBuffer::allocate(width, height, pixels);
        if (!image) return nullptr;
        pool_.erase(std::remove_if(pool_.begin(), pool_.end(),
                                   [&](const auto& old) { return old->sourceWidth != width || old->sourceHeight != height; }),
                    pool_.end());
        if (pool_.size() < kPoolSize) pool_.push_back(image);
        return image;
    }

    void ended(const CaptureStreamError& error) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopped_ || endReported_) return;
            endReported_ = true;
        }
        Log::error(kLog, error.description);
        if (onStop_) onStop_(error);
    }

    // Delivers the newest picture once the consumer is free and the frame interval has passed; an idle
    // report after a second without one.
    void run() {
        using Clock = std::chrono::steady_clock;
        double lastDelivery = Uptime::now();
        bool first = true;
        while (mailbox_->waitForConsumer()) {
            ScreenFrame frame;
            {
                std::unique_lock<std::mutex> guard(lock_);
                const auto idleAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                       std::max(0.0, lastDelivery + kIdleReportInterval - Uptime::now())));
                wake_.wait_until(guard, idleAt, [this] { return stopped_ || latest_ != nullptr; });
                if (stopped_) return;
                if (latest_) {
                    const double earliest = lastDelivery + configuration_.minimumFrameInterval;
                    if (!first && Uptime::now() < earliest) {
                        wake_.wait_until(guard, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                   std::chrono::duration<double>(earliest - Uptime::now())),
                                         [this] { return stopped_; });
                        if (stopped_) return;
                    }
                    latest_->width = configuration_.width;
                    latest_->height = configuration_.height;
                    frame = ScreenFrame{ScreenFrameStatus::complete, std::move(latest_), Uptime::now(), std::nullopt};
                    if (!first) frame.dirtyRects = std::move(latestDamage_);
                    frame.captureSeconds = latestCopySeconds_;
                    latest_.reset();
                    latestDamage_.reset();
                    first = false;
                } else if (!first) {
                    frame = ScreenFrame{ScreenFrameStatus::idle, nullptr, Uptime::now(), std::nullopt};
                } else {
                    lastDelivery = Uptime::now();  // nothing yet: the first picture is still to come
                    continue;
                }
            }
            mailbox_->deliver(std::move(frame));
            lastDelivery = Uptime::now();
        }
    }

    GnomeDesktop desktop_;
    DisplayRect region_;
    StopHandler onStop_;
    std::shared_ptr<ScreenFrameMailbox> mailbox_;

    std::shared_ptr<GnomeBus> bus_;
    std::unique_ptr<ScreenCastSession> session_;
    std::unique_ptr<PipeWireFrameStream> frames_;
    std::thread thread_;
    bool started_ = false;

    bool endReported_ = false;
    std::shared_ptr<PixelBuffer> latest_;
    std::vector<std::shared_ptr<PixelBuffer>> pool_;  // PipeWire's thread only
    std::optional<std::vector<DisplayRect>> latestDamage_;
    double latestCopySeconds_ = 0;
};

}  // namespace

std::unique_ptr<ScreenStream> GnomeScreenCapturer::makeStream(const DisplayRect& region,
                                                              const ScreenStreamConfiguration& configuration,
                                                              DispatchQueuePtr queue, ScreenStream::FrameHandler onFrame,
                                                              ScreenStream::StopHandler onStop) {
    return std::make_unique<GnomeScreenStream>(desktop_, region, configuration, std::move(queue), std::move(onFrame),
                                               std::move(onStop));
}
