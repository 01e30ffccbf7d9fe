// What a running capture engine does with its frames: complete frames only, the small-change streak,
// the idle re-send of a still screen (a key frame after 0.4 s, a sharper refinement after 1.2 s),
// key-frame requests, quality changes, and the audio hand-off. All on the video queue except the audio.

#include "CorvexAgent/Capture/CaptureEngine.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr double kIdleTick = 0.2;
constexpr double kIdleKeyframeAfter = 0.4;
constexpr double kIdleKeyframeAfterSmallChanges = 0.2;  // a caret or a ticking clock: refresh sooner
constexpr int kSmallChangeStreak = 10;
constexpr double kSmallChangeShare = 0.05;  // of the display's area
constexpr double kRefinementAfter = 1.2;
// Re-sent pictures are stamped after the last real one so they stay in order on the viewer's time line.
constexpr double kIdleKeyframeOffset = 24.0 / 60.0;
constexpr double kRefinementOffset = 48.0 / 60.0;
// The least step between two pictures of one stream: well under a frame interval at 240 fps, and
// far above the encoder's microsecond time base.
constexpr double kPtsStep = 0.001;

// The same captured pixels labelled with another delivered size: the colour conversion scales from
// the pixels to whatever size the buffer names, so a kept image suits an encoder of any size.
PixelBufferPtr relabelled(const PixelBufferPtr& image, int width, int height) {
    if (!image || (image->width == width && image->height == height)) return image;
    auto copy = std::make_shared<PixelBuffer>(*image);
    copy->width = width;
    copy->height = height;
    return copy;
}

}  // namespace

double CaptureEngine::streamPTS(double candidate) {
    // Pictures of one stream never go back in time: a re-sent one may be stamped ahead of a real
    // frame captured just after it, and the next real frame then follows it instead.
    if (lastStreamPTS_ && candidate < *lastStreamPTS_ + kPtsStep) candidate = *lastStreamPTS_ + kPtsStep;
    lastStreamPTS_ = candidate;
    return candidate;
}

void CaptureEngine::screenOutput(ScreenFrame frame) {
    {
        std::lock_guard<std::mutex> guard(lifecycleLock_);
        if (lifecycle_.state == CaptureLifecycle::State::failed || lifecycle_.state == CaptureLifecycle::State::stopped) {
            return;
        }
        lifecycle_.lastOutputAt = videoQueue_->now();
    }
    if (frame.status != ScreenFrameStatus::complete || !frame.image) return;

    if (displayPointArea_ > 0 && frame.dirtyRects) {
        double changed = 0;
        for (const DisplayRect& r : *frame.dirtyRects) changed += static_cast<double>(r.width) * r.height;
        if (changed / displayPointArea_ < kSmallChangeShare) {
            ++smallDirtyStreak_;
        } else {
            smallDirtyStreak_ = 0;
        }
    }
    lastCompleteBuffer_ = frame.image;
    lastCompletePTS_ = frame.pts;
    lastCompleteAt_ = videoQueue_->now();
    refineStage_ = 0;
    startIdleTimer();
    // A frame captured before a quality change is scaled to the new size rather than lost.
    if (auto current = encoder()) {
        current->encode(relabelled(frame.image, current->width(), current->height()), streamPTS(frame.pts), true);
    }
}

void CaptureEngine::startIdleTimer() {
    if (idleTimer_ || lifecycle().state != CaptureLifecycle::State::running) return;
    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    // A repeating 200 ms tick while a re-send is due: each firing schedules the next, and cancelling
    // the held item ends it. Once nothing is due the tick ends itself, so a still screen costs no
    // wake-ups; a new frame or a key-frame request starts it again.
    auto holder = std::make_shared<std::function<void()>>();
    *holder = [weak, holder_weak = std::weak_ptr<std::function<void()>>(holder)] {
        auto self = weak.lock();
        if (!self || !self->idleTimer_ || self->idleTimer_->isCancelled()) return;
        self->idleTick();
        if (!self->idleTimer_) return;  // stopped during the tick
        auto next = holder_weak.lock();
        if (!next) return;
        self->idleTimer_ = self->videoQueue_->asyncAfter(kIdleTick, *next);
    };
    idleTickHolder_ = holder;
    idleTimer_ = videoQueue_->asyncAfter(kIdleTick, *holder);
}

void CaptureEngine::idleTick() {
    if (refineStage_ > 1 || !lastCompleteBuffer_) {
        idleTimer_.reset();
        return;
    }
    auto current = encoder();
    if (!current) return;
    const double idle = videoQueue_->now() - lastCompleteAt_;
    // The kept image may predate a quality change: it is sent at the current encoder's size.
    const PixelBufferPtr image = relabelled(lastCompleteBuffer_, current->width(), current->height());
    if (refineStage_ == 0) {
        const double threshold =
            smallDirtyStreak_ >= kSmallChangeStreak ? kIdleKeyframeAfterSmallChanges : kIdleKeyframeAfter;
        if (idle > threshold) {
            refineStage_ = 1;
            current->forceKeyframe = true;
            // After a short wait (small changes) the usual offset would lie ahead of the real frames
            // still to come: the stamp is then the time actually waited.
            current->encode(image, streamPTS(lastCompletePTS_ + std::min(kIdleKeyframeOffset, idle)), false);
        }
    } else if (refineStage_ == 1 && idle > kRefinementAfter) {
        refineStage_ = 2;
        current->encodeRefinement(image, streamPTS(lastCompletePTS_ + kRefinementOffset));
    }
}

void CaptureEngine::requestKeyframe() {
    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    videoQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto current = self->encoder()) current->forceKeyframe = true;
        self->refineStage_ = 0;  // re-arms the idle refresh, so a still screen sends its key frame soon
        self->startIdleTimer();
    });
}

void CaptureEngine::updateBitrate(EncoderBitrate bitrate, std::function<void(bool)> completion) {
    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    videoQueue_->async([weak, bitrate, completion = std::move(completion)] {
        auto self = weak.lock();
        bool applied = false;
        if (self && self->lifecycle().state == CaptureLifecycle::State::running) {
            if (auto current = self->encoder()) applied = current->update(bitrate);
            if (applied) self->requestedBitrate_ = bitrate;
        }
        if (completion) completion(applied);
    });
}

void CaptureEngine::updateFrameRate(int fps, int maxLongEdge, std::function<void(bool)> completion) {
    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    videoQueue_->async([weak, fps, maxLongEdge, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return completion(false);
        ScreenStream* stream = nullptr;
        {
            std::lock_guard<std::mutex> guard(self->lifecycleLock_);
            if (self->lifecycle_.state == CaptureLifecycle::State::running) stream = self->stream_.get();
        }
        if (!stream || self->nativePixelWidth_ <= 0 || self->nativePixelHeight_ <= 0) return completion(false);
        const auto [width, height] = clamp(self->nativePixelWidth_, self->nativePixelHeight_, maxLongEdge);
        CaptureStreamError error;
        // The stream lives until endCapture's clean-up, which runs after this block on the same queue.
        if (!stream->update(self->makeStreamConfiguration(width, height, fps), &error)) return completion(false);
        if (self->lifecycle().state != CaptureLifecycle::State::running) return completion(false);
        auto current = self->encoder();
        if (!current) return completion(false);
        current->updateFrameRate(fps);
        self->requestedFps_ = fps;
        completion(true);
    });
}

void CaptureEngine::updateQuality(int fps, EncoderBitrate bitrate, int maxLongEdge, std::function<void(bool)> completion) {
    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    videoQueue_->async([weak, fps, bitrate, maxLongEdge, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return completion(false);
        if (self->lifecycle().state != CaptureLifecycle::State::running || self->nativePixelWidth_ <= 0) {
            return completion(false);
        }
        const auto [width, height] = clamp(self->nativePixelWidth_, self->nativePixelHeight_, maxLongEdge);
        if (width < 1 || height < 1) return completion(false);
        self->requestedBitrate_ = bitrate;
        self->requestedFps_ = fps;
        // x265 takes 100-250 ms to make a session and bring up its first pictures: that happens on the
        // prepare queue while the current encoder goes on sending the screen's changes.
        PixelBufferPtr picture = self->warmUpPicture(width, height);
        self->prepareQueue_->async([weak, width, height, fps, bitrate, picture = std::move(picture),
                                    completion = std::move(completion)]() mutable {
            auto self = weak.lock();
            if (!self) return completion(false);
            std::optional<EncoderError> error;
            std::shared_ptr<VideoEncoder> fresh = self->makeEncoder(width, height, fps, bitrate, &error);
            // Its warm-up on all the processors would slow the live encoder's pictures as much as
            // the key frame at the switch does: it keeps to a few of them until it takes over.
            if (fresh) {
                fresh->setBackground(true);
                fresh->warmUp(picture);
            }
            self->videoQueue_->async([weak, fresh = std::move(fresh), fps, completion = std::move(completion)]() mutable {
                auto self = weak.lock();
                if (!self || !fresh) {
                    if (fresh) fresh->invalidate();
                    return completion(false);
                }
                self->switchEncoder(std::move(fresh), fps, std::move(completion));
            });
        });
    });
}

PixelBufferPtr CaptureEngine::warmUpPicture(int width, int height) const {
    if (lastCompleteBuffer_) return relabelled(lastCompleteBuffer_, width, height);
    uint8_t* pixels = nullptr;
    auto grey = PixelBuffer::allocate(nativePixelWidth_, nativePixelHeight_, &pixels);
    if (!grey) return nullptr;
    std::memset(pixels, 0x80, static_cast<size_t>(grey->stride) * grey->sourceHeight);
    grey->width = width;
    grey->height = height;
    return grey;
}

void CaptureEngine::switchEncoder(std::shared_ptr<VideoEncoder> fresh, int fps, std::function<void(bool)> completion) {
    // A rate or frame-rate change answered while this encoder was prepared applies to it too.
    if (requestedBitrate_ && !(fresh->bitrate() == *requestedBitrate_)) (void)fresh->update(*requestedBitrate_);
    if (requestedFps_ && *requestedFps_ != fps) {
        fps = *requestedFps_;
        fresh->updateFrameRate(fps);
    }
    ScreenStream* stream = nullptr;
    {
        std::lock_guard<std::mutex> guard(lifecycleLock_);
        if (lifecycle_.state == CaptureLifecycle::State::running) stream = stream_.get();
    }
    CaptureStreamError streamError;
    // The stream lives until endCapture's clean-up, which runs after this block on the same queue.
    const bool updated =
        stream && stream->update(makeStreamConfiguration(fresh->width(), fresh->height(), fps), &streamError);
    std::shared_ptr<VideoEncoder> old;
    bool swapped = false;
    {
        std::lock_guard<std::mutex> guard(lifecycleLock_);
        if (updated && lifecycle_.state == CaptureLifecycle::State::running) {
            old = std::move(encoder_);
            encoder_ = fresh;
            swapped = true;
        }
    }
    // The encoders are invalidated and the completion is called with the lock released.
    if (!swapped) {
        fresh->invalidate();
        return completion(false);
    }
    fresh->setBackground(false);
    // Closing an x265 session takes 10-40 ms and gives some 100 MB back to the system: done aside,
    // and only once the new encoder's first pictures are out (done at once, it slowed the key frame
    // of the new size by about a quarter).
    if (old) prepareQueue_->asyncAfter(0.5, [old] { old->invalidate(); });
    // On X a reconfigured stream delivers nothing until the screen changes, so the last image is
    // kept and the idle refresh is armed: a still screen gets a key frame of the new size soon,
    // and a later key-frame request always has a picture to send.
    refineStage_ = lastCompleteBuffer_ ? 0 : 2;
    startIdleTimer();
    fresh->forceKeyframe = true;
    completion(true);
}

void CaptureEngine::audioArrived(AudioSampleBuffer buffer) {
    // On the sound server's thread: queue without blocking and let the audio queue drain.
    if (!audioInbox_.push(std::move(buffer))) return;
    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    audioQueue_->async([weak] {
        if (auto self = weak.lock()) self->drainAudio();
    });
}

void CaptureEngine::drainAudio() {
    std::deque<AudioSampleBuffer> buffers = audioInbox_.takeAll();
    std::shared_ptr<AudioEncoder> audio;
    {
        std::lock_guard<std::mutex> guard(lifecycleLock_);
        if (lifecycle_.state == CaptureLifecycle::State::failed || lifecycle_.state == CaptureLifecycle::State::stopped) {
            return;
        }
        audio = audioEncoder_;
    }
    if (!audio) return;
    for (const AudioSampleBuffer& buffer : buffers) audio->handle(buffer);
}
