#include "CorvexAgent/Capture/CaptureEngine.h"

#include "Platform/Core/Log.h"

#include <cmath>
#include <string>

namespace {

constexpr const char* kLog = "DisplayCapture";

// Waits of the settle loop for our virtual display's backing, about 5.5 s in all.
constexpr double kSettleWaits[] = {0.3, 0.7, 1.5, 3.0};

int roundHalfAway(double v) { return static_cast<int>(std::round(v)); }

}  // namespace

std::shared_ptr<CaptureEngine> CaptureEngine::make(Settings settings, Callbacks callbacks, DispatchQueuePtr videoQueue,
                                                   DispatchQueuePtr audioQueue, DispatchQueuePtr prepareQueue) {
    return std::shared_ptr<CaptureEngine>(new CaptureEngine(std::move(settings), std::move(callbacks),
                                                            std::move(videoQueue), std::move(audioQueue),
                                                            std::move(prepareQueue)));
}

CaptureEngine::CaptureEngine(Settings settings, Callbacks callbacks, DispatchQueuePtr videoQueue,
                             DispatchQueuePtr audioQueue, DispatchQueuePtr prepareQueue)
    : settings_(std::move(settings)),
      callbacks_(std::move(callbacks)),
      videoQueue_(std::move(videoQueue)),
      audioQueue_(std::move(audioQueue)),
      prepareQueue_(prepareQueue ? std::move(prepareQueue) : videoQueue_),
      services_(services()) {}

CaptureEngine::~CaptureEngine() {
    // The owner ends the engine first; this only frees what a missed endCapture would leave running.
    std::unique_ptr<ScreenStream> stream;
    std::unique_ptr<AudioSource> audio;
    std::shared_ptr<VideoEncoder> encoder;
    {
        std::lock_guard<std::mutex> guard(lifecycleLock_);
        stream = std::move(stream_);
        audio = std::move(audioSource_);
        encoder = std::move(encoder_);
    }
    if (stream) stream->stop();
    if (audio) audio->stop();
    if (encoder) encoder->invalidate();
    if (idleTimer_) idleTimer_->cancel();
}

CaptureLifecycle CaptureEngine::lifecycle() const {
    std::lock_guard<std::mutex> guard(lifecycleLock_);
    return lifecycle_;
}

std::optional<DisplayTarget::Geometry> CaptureEngine::activeGeometry() const {
    std::lock_guard<std::mutex> guard(lifecycleLock_);
    return activeGeometry_;
}

std::shared_ptr<VideoEncoder> CaptureEngine::encoder() const {
    std::lock_guard<std::mutex> guard(lifecycleLock_);
    return encoder_;
}

bool CaptureEngine::stillStarting() const {
    std::lock_guard<std::mutex> guard(lifecycleLock_);
    return lifecycle_.state == CaptureLifecycle::State::starting;
}

std::pair<int, int> CaptureEngine::clamp(int width, int height, int maxLongEdge) {
    const int longSide = std::max(width, height);
    if (longSide <= maxLongEdge || longSide <= 0) return {width & ~1, height & ~1};
    const double scale = static_cast<double>(maxLongEdge) / longSide;
    return {static_cast<int>(width * scale) & ~1, static_cast<int>(height * scale) & ~1};
}

ScreenStreamConfiguration CaptureEngine::makeStreamConfiguration(int width, int height, int fps) const {
    ScreenStreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.minimumFrameInterval = 1.0 / std::max(1, fps);
    configuration.queueDepth = fps >= 61 ? 8 : 6;
    configuration.showsCursor = false;  // the session sends cursor position and shape itself
    return configuration;
}

std::shared_ptr<VideoEncoder> CaptureEngine::makeEncoder(int width, int height, int fps, EncoderBitrate bitrate,
                                                         std::optional<EncoderError>* error) const {
    const DispatchQueuePtr clockQueue = videoQueue_;
    auto made = VideoEncoder::create(
        width, height, fps, bitrate, settings_.chroma444, true, callbacks_.onConfig, callbacks_.onFrame,
        services_ ? services_->hevc : HevcSessionFactory{}, [clockQueue] { return clockQueue->now(); });
    if (auto* failure = std::get_if<EncoderError>(&made)) {
        *error = *failure;
        return nullptr;
    }
    return std::get<std::shared_ptr<VideoEncoder>>(made);
}

void CaptureEngine::start(std::optional<ShareableContent> content, std::function<void(bool)> completion) {
    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    videoQueue_->async([weak, content = std::move(content), completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            if (completion) completion(false);
            return;
        }
        if (!self->stillStarting()) {
            if (completion) completion(false);
            return;
        }
        if (auto failure = self->startStream(std::move(content))) {
            if (self->endCapture(true)) self->reportFailure(*failure);
            if (completion) completion(false);
            return;
        }
        if (self->encoderPending_) {
            self->startCompletion_ = std::move(completion);
            return;
        }
        const bool running = self->lifecycle().state == CaptureLifecycle::State::running;
        if (running) self->startIdleTimer();
        if (completion) completion(running);
    });
}

void CaptureEngine::markRunning() {
    std::lock_guard<std::mutex> guard(lifecycleLock_);
    if (lifecycle_.state != CaptureLifecycle::State::starting) return;
    lifecycle_.state = CaptureLifecycle::State::running;
    lifecycle_.lastOutputAt = videoQueue_->now();
}

void CaptureEngine::encoderMade(std::shared_ptr<VideoEncoder> encoder, std::optional<EncoderError> error) {
    encoderPending_ = false;
    std::function<void(bool)> completion = std::move(startCompletion_);
    startCompletion_ = nullptr;
    bool placed = false;
    if (encoder) {
        std::lock_guard<std::mutex> guard(lifecycleLock_);
        if (lifecycle_.state == CaptureLifecycle::State::starting) {
            encoder_ = encoder;
            placed = true;
        }
    }
    if (!placed) {
        if (encoder) {
            encoder->invalidate();  // the capture ended meanwhile
        } else if (error && endCapture(true)) {
            reportFailure(*error);
        }
        if (completion) completion(false);
        return;
    }
    markRunning();
    const bool running = lifecycle().state == CaptureLifecycle::State::running;
    if (running) {
        // The screen's latest picture, grabbed while the encoder was made, starts the stream at once.
        if (lastCompleteBuffer_) {
            encoder->encode(lastCompleteBuffer_, streamPTS(lastCompletePTS_), true);
        }
        startIdleTimer();
    }
    if (completion) completion(running);
}

void CaptureEngine::reportFailure(const CaptureFailure& failure) {
    if (callbacks_.onFailure) callbacks_.onFailure(failure);
}

std::optional<CaptureFailure> CaptureEngine::startStream(std::optional<ShareableContent> given) {
    if (!services_ || !services_->displays || !services_->screens) return CaptureStartError::noDisplay;
    if (auto denied = checkRecordingAccess()) return *denied;

    // The prewarmed content is used up by this start whether or not it serves.
    std::optional<ShareableContent> cached = takePrewarmedContent();
    std::optional<ShareableContent> content = given ? std::move(given) : std::move(cached);
    bool fresh = false;
    if (!content) {
        auto enumerated = enumerateContent();
        if (auto* failure = std::get_if<CaptureFailure>(&enumerated)) return *failure;
        content = std::get<ShareableContent>(std::move(enumerated));
        fresh = true;
    }
    std::optional<DisplayDescription> display = chooseDisplay(*content);
    if (!fresh && (!display || !services_->displays->isActive(display->id))) {
        auto enumerated = enumerateContent();
        if (auto* failure = std::get_if<CaptureFailure>(&enumerated)) return *failure;
        content = std::get<ShareableContent>(std::move(enumerated));
        display = chooseDisplay(*content);
    }
    if (!display || !services_->displays->isActive(display->id)) {
        if (settings_.displayID && services_->displays->isActive(*settings_.displayID)) {
            return CaptureStartError::targetNotReady;
        }
        for (const auto& d : content->displays) {
            if (DisplayTarget::isSelectable(d.id)) return CaptureStartError::targetNotReady;
        }
        return CaptureStartError::noDisplay;
    }

    const DisplayTarget::Geometry geometry = DisplayTarget::geometry(display->id);
    std::optional<DisplayID> virtualID;
    std::optional<DisplayTarget::SessionVirtualDisplayMode> requestedMode;
    {
        std::lock_guard<std::mutex> guard(DisplayTarget::lock());
        virtualID = DisplayTarget::values().virtualID();
        requestedMode = DisplayTarget::values().requestedVirtualMode;
    }
    const bool modeApplies = virtualID && *virtualID == display->id && requestedMode;
    const bool backingMatched = modeApplies && backingMatches(*display, geometry, *requestedMode);
    {
        std::lock_guard<std::mutex> guard(lifecycleLock_);
        activeGeometry_ = geometry;
        pendingBackingID_ = modeApplies && !backingMatched ? std::optional<DisplayID>(display->id) : std::nullopt;
    }

    // On X the captured pixels are the display's pixels: the mode's size when known, else its bounds.
    const int nativeWidth = geometry.pixels ? roundHalfAway(geometry.pixels->width) : display->rootBounds.width;
    const int nativeHeight = geometry.pixels ? roundHalfAway(geometry.pixels->height) : display->rootBounds.height;
    nativePixelWidth_ = nativeWidth;
    nativePixelHeight_ = nativeHeight;
    displayPointArea_ = geometry.points.width * geometry.points.height;
    const auto [width, height] = clamp(nativeWidth, nativeHeight, settings_.maxLongEdge);
    const ScreenStreamConfiguration configuration = makeStreamConfiguration(width, height, settings_.fps);

    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    if (prepareQueue_ == videoQueue_) {
        std::optional<EncoderError> encoderError;
        std::shared_ptr<VideoEncoder> encoder = makeEncoder(width, height, settings_.fps, settings_.bitrate, &encoderError);
        if (!encoder) return *encoderError;
        std::lock_guard<std::mutex> guard(lifecycleLock_);
        if (lifecycle_.state != CaptureLifecycle::State::starting) {
            encoder->invalidate();
            return std::nullopt;
        }
        encoder_ = encoder;
    } else {
        // Making an x265 session (its threads and first buffers) takes 40-100 ms: it is made on the
        // prepare queue while the stream is set up here and grabs its first picture, and the start
        // ends once both are done (encoderMade).
        encoderPending_ = true;
        prepareQueue_->async([weak, width = width, height = height] {
            auto self = weak.lock();
            if (!self) return;
            std::optional<EncoderError> error;
            std::shared_ptr<VideoEncoder> encoder =
                self->makeEncoder(width, height, self->settings_.fps, self->settings_.bitrate, &error);
            self->videoQueue_->async([weak, encoder, error] {
                if (auto self = weak.lock()) {
                    self->encoderMade(encoder, error);
                } else if (encoder) {
                    encoder->invalidate();
                }
            });
        });
    }

    if (settings_.audioCodec && callbacks_.onAudioConfig && callbacks_.onAudioPacket) {
        std::shared_ptr<AudioEncoder> audioEncoder =
            AudioEncoder::create(*settings_.audioCodec, callbacks_.onAudioConfig, callbacks_.onAudioPacket);
        std::unique_ptr<AudioSource> source = audioEncoder && services_->audio ? services_->audio() : nullptr;
        {
            std::lock_guard<std::mutex> guard(lifecycleLock_);
            if (lifecycle_.state != CaptureLifecycle::State::starting) return std::nullopt;
            audioEncoder_ = audioEncoder;
        }
        if (source) {
            CaptureStreamError audioError;
            const bool started = source->start(
                [weak](AudioSampleBuffer buffer) {
                    if (auto self = weak.lock()) self->audioArrived(std::move(buffer));
                },
                [](const CaptureStreamError& error) {
                    Log::error(kLog, "system audio capture stopped: " + error.description);
                },
                &audioError);
            if (started) {
                std::lock_guard<std::mutex> guard(lifecycleLock_);
                audioSource_ = std::move(source);
            } else {
                // Video does not depend on the sound server: the capture goes on without audio.
                Log::error(kLog, "system audio unavailable: " + audioError.description);
            }
        }
    }

    std::unique_ptr<ScreenStream> stream = services_->screens->makeStream(
        display->rootBounds, configuration, videoQueue_,
        [weak](ScreenFrame frame) {
            if (auto self = weak.lock()) self->screenOutput(std::move(frame));
        },
        [weak, queue = videoQueue_](const CaptureStreamError& error) {
            // Called on the stream's own thread: stopping the stream there would wait for itself.
            queue->async([weak, error] {
                auto self = weak.lock();
                if (self && self->endCapture(true)) self->reportFailure(error);
            });
        });
    ScreenStream* streamRef = stream.get();
    {
        std::lock_guard<std::mutex> guard(lifecycleLock_);
        if (lifecycle_.state != CaptureLifecycle::State::starting) {
            stream.reset();
            return std::nullopt;
        }
        stream_ = std::move(stream);
    }
    CaptureStreamError streamError;
    if (!streamRef->start(&streamError)) return streamError;

    if (!encoderPending_) markRunning();
    std::string line = "Capture started: id=" + std::to_string(display->id) +
                       " cgPoints=" + std::to_string(roundHalfAway(geometry.points.width)) + "x" +
                       std::to_string(roundHalfAway(geometry.points.height)) + " cgPixels=";
    line += geometry.pixels ? std::to_string(roundHalfAway(geometry.pixels->width)) + "x" +
                                  std::to_string(roundHalfAway(geometry.pixels->height))
                            : std::string("unknown");
    line += " sckFilter=" + std::to_string(display->rootBounds.width) + "x" + std::to_string(display->rootBounds.height) +
            "pt @1" + " requestedLongEdge=" + std::to_string(settings_.maxLongEdge) +
            " streamAndEncoder=" + std::to_string(width) + "x" + std::to_string(height);
    Log::notice(kLog, line);
    return std::nullopt;
}

bool CaptureEngine::endCapture(bool failed) {
    std::unique_ptr<ScreenStream> stream;
    std::unique_ptr<AudioSource> audio;
    std::shared_ptr<VideoEncoder> encoder;
    {
        std::lock_guard<std::mutex> guard(lifecycleLock_);
        if (lifecycle_.state == CaptureLifecycle::State::failed || lifecycle_.state == CaptureLifecycle::State::stopped) {
            return false;
        }
        lifecycle_.state = failed ? CaptureLifecycle::State::failed : CaptureLifecycle::State::stopped;
        stream = std::move(stream_);
        encoder = std::move(encoder_);
        audio = std::move(audioSource_);
        audioEncoder_.reset();
    }
    // Stopping a stream waits for its thread to finish a frame: done on the video queue so the caller
    // (the session's queue) is never held up.
    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    auto streamHolder = std::make_shared<std::unique_ptr<ScreenStream>>(std::move(stream));
    auto audioHolder = std::make_shared<std::unique_ptr<AudioSource>>(std::move(audio));
    videoQueue_->async([weak, streamHolder, audioHolder, encoder] {
        if (*streamHolder) (*streamHolder)->stop();
        if (*audioHolder) (*audioHolder)->stop();
        if (encoder) encoder->invalidate();
        if (auto self = weak.lock()) {
            if (self->idleTimer_) self->idleTimer_->cancel();
            self->idleTimer_.reset();
            self->lastCompleteBuffer_.reset();
        }
    });
    return true;
}

void CaptureEngine::contentWithSettledBacking(std::function<void(std::optional<ShareableContent>)> completion) {
    bool pending = false;
    {
        std::lock_guard<std::mutex> guard(lifecycleLock_);
        pending = pendingBackingID_.has_value();
    }
    // Completions run with no lock held: they may well ask the engine for its state.
    if (!pending) return completion(std::nullopt);
    settleTry(0, std::move(completion));
}

void CaptureEngine::settleTry(size_t attempt, std::function<void(std::optional<ShareableContent>)> completion) {
    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    videoQueue_->asyncAfter(kSettleWaits[attempt], [weak, attempt, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return completion(std::nullopt);
        std::optional<DisplayID> pending;
        bool ended = false;
        {
            std::lock_guard<std::mutex> guard(self->lifecycleLock_);
            ended = self->lifecycle_.state == CaptureLifecycle::State::failed ||
                    self->lifecycle_.state == CaptureLifecycle::State::stopped;
            pending = self->pendingBackingID_;
        }
        if (ended) return completion(std::nullopt);
        const std::optional<DisplayID> current = DisplayTarget::currentID();
        if (!pending || current != pending) return completion(std::nullopt);
        if (!DisplayTarget::isOwnedVirtual(*current) || !DisplayTarget::requestedVirtualMode()) {
            return completion(std::nullopt);
        }
        if (auto content = contentForVirtualDisplay(*current)) return completion(std::move(content));
        if (attempt + 1 >= std::size(kSettleWaits)) return completion(std::nullopt);
        self->settleTry(attempt + 1, std::move(completion));
    });
}
