#include "Platform/Gnome/GnomeScreenCapturer.h"

#include "Platform/Core/Log.h"
#include "Platform/Core/Uptime.h"
#include "Platform/Gnome/GnomeBus.h"
#include "Platform/Gnome/MutterDisplayState.h"
#include "Platform/Gnome/PicturePool.h"
#include "Platform/Gnome/PipeWireFrameStream.h"
#include "Platform/Gnome/ScreenCastSession.h"
#include "Platform/Desktop/ScreenFrameMailbox.h"
#include "Platform/Desktop/ScreenStreamControl.h"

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
constexpr int kCursorStreamRate = 10;
using CursorSource = GnomeScreenCapturer::CursorSource;  // cursor reports a second at most (the host samples the shape 7 times)

CaptureStreamError streamError(CaptureStreamCode code, std::string text) {
    return CaptureStreamError::make(code, std::move(text));
}

class GnomeScreenStream final : public ScreenStreamControl {
public:
    GnomeScreenStream(GnomeDesktop desktop, std::shared_ptr<GnomeVirtualMonitors> virtuals,
                      std::shared_ptr<GnomeCursorProbe> cursor, DisplayRect region,
                      ScreenStreamConfiguration configuration, DispatchQueuePtr queue, FrameHandler onFrame,
                      StopHandler onStop)
        : ScreenStreamControl(configuration),
          desktop_(std::move(desktop)),
          virtuals_(std::move(virtuals)),
          cursor_(std::move(cursor)),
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
        std::shared_ptr<GnomeVirtualMonitors::Feed> feed = virtualMonitorFeed();
        if (!feed) {
            session_ = ScreenCastSession::create(bus_, {}, &failure);
            if (!session_) return fail(error, CaptureStreamCode::failedToStart, "screen cast: " + failure);
            // The pictures leave the cursor out; it comes from recordings of its own (watchCursor).
            const std::string pictures = session_->recordArea(region_.x, region_.y, region_.width, region_.height,
                                                              ScreenCastSession::Cursor::hidden, &failure);
            if (pictures.empty()) return fail(error, CaptureStreamCode::noCaptureSource, "screen cast area: " + failure);
            session_->onClosed([this] { ended(streamError(CaptureStreamCode::systemStoppedStream, "the compositor closed the screen cast")); });
            if (!session_->start(&failure)) return fail(error, CaptureStreamCode::failedToStart, "screen cast start: " + failure);
            if (!readPictures(pictures, error)) return false;
        } else {
            subscribe(std::move(feed));
        }
        if (cursor_) watchCursor();
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop() override {
        markStopped();
        mailbox_->close();
        if (thread_.joinable()) thread_.join();
        if (feed_) feed_->unsubscribe(subscription_);  // no picture arrives after these
        feed_.reset();
        frames_.reset();
        for (auto& watch : cursorWatches_) {
            watch->frames.reset();
            if (cursor_) cursor_->forget(watch.get());
        }
        cursorWatches_.clear();
        if (cursorSession_) cursorSession_->stop();
        cursorSession_.reset();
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

    // Our virtual monitor showing exactly the captured region, if that is what is captured.
    std::shared_ptr<GnomeVirtualMonitors::Feed> virtualMonitorFeed() {
        if (!virtuals_) return nullptr;
        std::string failure;
        const std::optional<MutterDisplayState> state = MutterDisplayState::read(*bus_, &failure);
        if (!state) return nullptr;
        for (const auto& logical : state->logicalMonitors) {
            if (logical.x != region_.x || logical.y != region_.y || logical.width != region_.width ||
                logical.height != region_.height || logical.connectors.size() != 1) {
                continue;
            }
            if (auto feed = virtuals_->feed(logical.connectors.front())) {
                Log::info(kLog, "capturing virtual monitor " + logical.connectors.front() + " from its own stream");
                return feed;
            }
        }
        return nullptr;
    }

    void subscribe(std::shared_ptr<GnomeVirtualMonitors::Feed> feed) {
        GnomeVirtualMonitors::Feed::Handlers handlers;
        handlers.onPicture = [this](const GnomeVirtualMonitors::Feed::Picture& picture) {
            // A view of the shared pixels: the delivered size is this stream's own.
            accept(std::make_shared<PixelBuffer>(*picture.image), picture.damage, picture.copySeconds);
        };
        handlers.onEnd = [this](const GnomeVirtualMonitors::Feed::End& end) {
            // Removed as asked (a switch to the standard mode, the end of a session): the stream ends
            // as expected, and the session moves on to what it shows next.
            ended(streamError(end.asked ? CaptureStreamCode::targetRemoved : CaptureStreamCode::systemStoppedStream,
                              "the virtual display ended: " + end.reason),
                  end.asked);
        };
        subscription_ = feed->subscribe(std::move(handlers));
        feed_ = std::move(feed);
    }

    PipeWireFrameStream::Request request(const std::string& stream, int maxFrameRate) {
        PipeWireFrameStream::Request request;
        const std::optional<uint32_t> node = session_->node(stream, kNodeTimeoutMs);
        if (!node) return request;
        request.socketPath = desktop_.resolvedPipewireSocket();
        request.node = *node;
        request.width = region_.width;
        request.height = region_.height;
        request.maxFrameRate = maxFrameRate;
        return request;
    }

    bool readPictures(const std::string& stream, CaptureStreamError* error) {
        const PipeWireFrameStream::Request wanted = request(
            stream, std::max(1, static_cast<int>(std::lround(1.0 / configuration_.minimumFrameInterval))));
        if (wanted.node == 0) return fail(error, CaptureStreamCode::failedToStart, "the compositor published no stream");
        std::string failure;
        frames_ = PipeWireFrameStream::connect(
            wanted,
            [this](const PipeWireFrameStream::Picture& picture) {
                const double started = Uptime::now();
                if (std::shared_ptr<PixelBuffer> image = pool_.copy(picture)) {
                    accept(std::move(image), picture.damage, PicturePool::readingSeconds(picture, started));
                }
            },
            nullptr, [this](const std::string& reason) { ended(streamError(CaptureStreamCode::systemStoppedStream, reason)); },
            &failure);
        if (!frames_) return fail(error, CaptureStreamCode::failedToStart, failure);
        return true;
    }

    // The pointer is read from recordings of its own, one per monitor the captured region touches,
    // each a monitor recording with the cursor as metadata, read at a low rate (every picture costs
    // the compositor a paint). Not from the picture stream: mutter 43 drops the picture after one it
    // sent for a cursor change. Not from an area recording: mutter 43 hands an area recording's cursor
    // its image transform in place of its scale, draws the image at 0×0 and crashes on the failure.
    // A cursor that cannot be watched leaves the pictures alone: the pointer is then not known.
    void watchCursor() {
        std::string failure;
        const std::optional<MutterDisplayState> state = MutterDisplayState::read(*bus_, &failure);
        const std::vector<CursorSource> sources = state ? GnomeScreenCapturer::cursorSources(*state, region_) : std::vector<CursorSource>{};
        if (sources.empty()) {
            Log::error(kLog, "the pointer is not watched: no monitor shows the captured region " + failure);
            return;
        }
        cursorSession_ = ScreenCastSession::create(bus_, {}, &failure);
        if (!cursorSession_) {
            Log::error(kLog, "the pointer is not watched: " + failure);
            return;
        }
        std::vector<std::pair<CursorSource, std::string>> recorded;
        for (const CursorSource& source : sources) {
            const std::string path = cursorSession_->recordMonitor(source.connector, ScreenCastSession::Cursor::metadata, &failure);
            if (path.empty()) Log::error(kLog, "the pointer over " + source.connector + " is not watched: " + failure);
            else recorded.emplace_back(source, path);
        }
        if (recorded.empty() || !cursorSession_->start(&failure)) {
            Log::error(kLog, "the pointer is not watched: " + failure);
            cursorSession_->stop();
            cursorSession_.reset();
            return;
        }
        for (const auto& [source, path] : recorded) {
            const std::optional<uint32_t> node = cursorSession_->node(path, kNodeTimeoutMs);
            if (!node) continue;
            PipeWireFrameStream::Request wanted;
            wanted.socketPath = desktop_.resolvedPipewireSocket();
            wanted.node = *node;
            wanted.width = source.pixelWidth;
            wanted.height = source.pixelHeight;
            wanted.maxFrameRate = kCursorStreamRate;
            auto watch = std::make_unique<CursorWatch>();
            CursorWatch* self = watch.get();
            self->area = source.area;
            const std::string connector = source.connector;
            watch->frames = PipeWireFrameStream::connect(
                wanted, nullptr,
                [this, self](const PipeWireFrameStream::CursorUpdate& update) {
                    cursor_->report(self, self->area, update.streamWidth > 0 ? update.streamWidth : self->area.width,
                                    update.streamHeight > 0 ? update.streamHeight : self->area.height, update);
                },
                [this, self, connector](const std::string& reason) {
                    Log::info(kLog, "the pointer over " + connector + " is no longer watched: " + reason);
                    cursor_->forget(self);
                },
                &failure);
            if (!watch->frames) {
                Log::error(kLog, "the pointer over " + connector + " is not watched: " + failure);
                continue;
            }
            cursorWatches_.push_back(std::move(watch));
        }
    }

    // The source's thread: keep the newest picture and the union of the changes since the last delivery.
    void accept(std::shared_ptr<PixelBuffer> image, const std::optional<std::vector<PipeWireFrameStream::Rect>>& damage,
                double copySeconds) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopped_) return;
            if (!latest_ || !damage) {
                latestDamage_ = damage ? std::optional<std::vector<DisplayRect>>(std::vector<DisplayRect>{}) : std::nullopt;
            }
            if (damage && latestDamage_) {
                for (const auto& rect : *damage) latestDamage_->push_back(DisplayRect{rect.x, rect.y, rect.width, rect.height});
            }
            latest_ = std::move(image);
            latestCopySeconds_ = copySeconds;
        }
        wake_.notify_all();
    }

    void ended(const CaptureStreamError& error, bool expected = false) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopped_ || endReported_) return;
            endReported_ = true;
        }
        if (expected) {
            Log::info(kLog, error.description);
        } else {
            Log::error(kLog, error.description);
        }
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
    std::shared_ptr<GnomeVirtualMonitors> virtuals_;
    std::shared_ptr<GnomeCursorProbe> cursor_;
    DisplayRect region_;
    StopHandler onStop_;
    std::shared_ptr<ScreenFrameMailbox> mailbox_;

    std::shared_ptr<GnomeBus> bus_;
    std::unique_ptr<ScreenCastSession> session_;
    std::unique_ptr<PipeWireFrameStream> frames_;
    struct CursorWatch {
        DisplayRect area;  // the monitor on the desktop
        std::unique_ptr<PipeWireFrameStream> frames;
    };
    std::unique_ptr<ScreenCastSession> cursorSession_;
    std::vector<std::unique_ptr<CursorWatch>> cursorWatches_;
    PicturePool pool_;  // the area recording's PipeWire thread only
    std::shared_ptr<GnomeVirtualMonitors::Feed> feed_;
    uint64_t subscription_ = 0;
    std::thread thread_;
    bool started_ = false;

    bool endReported_ = false;
    std::shared_ptr<PixelBuffer> latest_;
    std::optional<std::vector<DisplayRect>> latestDamage_;
    double latestCopySeconds_ = 0;
};

}  // namespace

std::vector<GnomeScreenCapturer::CursorSource> GnomeScreenCapturer::cursorSources(const MutterDisplayState& state,
                                                                                  const DisplayRect& region) {
    std::vector<CursorSource> sources;
    for (const auto& logical : state.logicalMonitors) {
        if (logical.connectors.empty() || logical.width < 1 || logical.height < 1) continue;
        const bool touches = logical.x < region.x + region.width && region.x < logical.x + logical.width &&
                             logical.y < region.y + region.height && region.y < logical.y + logical.height;
        if (!touches) continue;
        CursorSource source;
        source.connector = logical.connectors.front();
        source.area = DisplayRect{logical.x, logical.y, logical.width, logical.height};
        const MutterDisplayState::Monitor* monitor = state.monitor(source.connector);
        const MutterDisplayState::Mode* mode = monitor ? monitor->currentMode() : nullptr;
        source.pixelWidth = mode ? mode->width : logical.width;
        source.pixelHeight = mode ? mode->height : logical.height;
        sources.push_back(std::move(source));
    }
    return sources;
}

std::unique_ptr<ScreenStream> GnomeScreenCapturer::makeStream(const DisplayRect& region,
                                                              const ScreenStreamConfiguration& configuration,
                                                              DispatchQueuePtr queue, ScreenStream::FrameHandler onFrame,
                                                              ScreenStream::StopHandler onStop) {
    return std::make_unique<GnomeScreenStream>(desktop_, virtuals_, cursor_, region, configuration, std::move(queue), std::move(onFrame),
                                               std::move(onStop));
}
