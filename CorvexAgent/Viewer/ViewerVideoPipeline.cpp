#include "CorvexAgent/Viewer/ViewerVideoPipeline.h"

#include "Platform/Media/PictureBufferPool.h"

#include <mutex>
#include <utility>

// What the decode queue shares with the pipeline. The pipeline's side runs on the network queue, the
// decoder's on the decode queue; `lock` guards the fields both touch. A frame carries the epoch it
// was handed over in: configure, reset and flush start a new epoch, and the decode queue drops a
// frame of an older one unseen.
struct ViewerVideoPipeline::Decoding {
    std::mutex lock;
    uint64_t epoch = 0;
    int waiting = 0;  // frames of the current epoch handed over and not yet decoded
    DecoderStatus status = DecoderStatus::unknown;
    std::optional<PictureRefusal> refusal;  // why, with status refused
    std::weak_ptr<VideoSurface> surface;

    // Decode queue only.
    std::shared_ptr<VideoDecoder> decoder;
    uint64_t decodedEpoch = 0;

    std::shared_ptr<VideoSurface> currentSurface() {
        std::lock_guard guard(lock);
        return surface.lock();
    }

    void decode(const VideoFramePacket& packet, uint64_t frameEpoch) {
        {
            std::lock_guard guard(lock);
            if (frameEpoch != epoch) return;
            --waiting;
        }
        if (!decoder) return;
        if (decodedEpoch != frameEpoch) {
            // The first frame after a flush: nothing decoded before it may be referred to.
            decoder->flush();
            decodedEpoch = frameEpoch;
        }
        DecodedPicturePtr picture;
        const auto result = decoder->decode(packet.data, packet.pts, &picture);
        if (result == VideoDecoder::Result::refused) {
            // Nothing of a refused stream is shown or kept: the network queue learns why at its next frame.
            const auto why = decoder->refusal().value_or(PictureRefusal::unsupportedFormat);
            decoder.reset();
            {
                std::lock_guard guard(lock);
                if (frameEpoch == epoch) {
                    status = DecoderStatus::refused;
                    refusal = why;
                }
            }
            if (auto s = currentSurface()) s->clear();
            return;
        }
        {
            std::lock_guard guard(lock);
            if (frameEpoch == epoch && result != VideoDecoder::Result::noPicture) {
                status = result == VideoDecoder::Result::failed ? DecoderStatus::failed : DecoderStatus::rendering;
            }
        }
        if (result != VideoDecoder::Result::picture) return;
        if (auto s = currentSurface()) s->show(std::move(picture));
    }
};

namespace {

Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

}  // namespace

ViewerVideoPipeline::ViewerVideoPipeline(Decoders decoders, DispatchQueuePtr decodeQueue,
                                         std::function<double()> clock)
    : decoders_(std::move(decoders)),
      decodeQueue_(std::move(decodeQueue)),
      clock_(std::move(clock)),
      decoding_(std::make_shared<Decoding>()) {}

ViewerVideoPipeline::~ViewerVideoPipeline() {
    // Frames still waiting are dropped; the decoder goes with the last piece of work that holds it.
    std::lock_guard guard(decoding_->lock);
    ++decoding_->epoch;
    decoding_->waiting = 0;
}

ViewerVideoPipeline::Decoders ViewerVideoPipeline::hevcDecoders(PictureMemory::Allocator allocate) {
    // One pool for every decoder the factory makes: a stream made again after a reconnect decodes into
    // the memory of the last one; the session's end empties it.
    auto pool = std::make_shared<PictureBufferPool>(std::move(allocate));
    return {[pool](const VideoConfig& c) { return HevcDecoder::create(c.vps, c.sps, c.pps, pool); },
            [pool] { pool->release(); }};
}

bool ViewerVideoPipeline::decodes444InHardware(const DecoderFactory& decoders) {
    if (!decoders) return false;
    // An HEVC Range Extensions stream, 3840 x 2160, chroma 4:4:4.
    VideoConfig config;
    config.vps = fromHex("40010c01ffff240800000300be08000003000099170240");
    config.sps = fromHex("420101240800000300be0800000300009990003c0400438b102f722c8a5ff973f89fd1");
    config.pps = fromHex("4401c072f05324");
    config.width = 3840;
    config.height = 2160;
    const auto decoder = decoders(config);
    return decoder && decoder->isHardwareAccelerated() && decoder->chromaLabel() == std::optional<std::string>("4:4:4");
}

bool ViewerVideoPipeline::hardwareDecodes444() {
    static std::once_flag once;
    static bool value = false;
    std::call_once(once, [] { value = decodes444InHardware(hevcDecoders().make); });
    return value;
}

void ViewerVideoPipeline::setSurface(const std::shared_ptr<VideoSurface>& surface) {
    std::lock_guard guard(decoding_->lock);
    decoding_->surface = surface;
}

std::optional<std::string> ViewerVideoPipeline::configure(const VideoConfig& config) {
    std::shared_ptr<VideoDecoder> decoder;
    if (!config.vps.empty() && !config.sps.empty() && !config.pps.empty() && decoders_.make) {
        decoder = decoders_.make(config);
    }
    if (const auto refusal = decoder ? decoder->refusal() : std::nullopt) {
        earlyKeyframe_.reset();
        configuredSinceReset_ = true;
        refuse(*refusal, true);
        return std::nullopt;
    }
    std::optional<std::string> label = decoder ? decoder->chromaLabel() : std::nullopt;
    // No decoder stops every frame until the next usable configuration.
    hasDecoder_ = decoder != nullptr;
    flush();
    decodeQueue_->async([d = decoding_, decoder = std::move(decoder)] { d->decoder = decoder; });
    awaitingKeyframe_ = true;
    failures_ = {};
    requestKeyframe();
    configuredSinceReset_ = true;
    if (auto early = std::exchange(earlyKeyframe_, std::nullopt); early && hasDecoder_) enqueue(std::move(*early));
    // The surface keeps its last picture until the new stream's first one replaces it.
    return label;
}

void ViewerVideoPipeline::enqueue(VideoFramePacket packet) {
    if (!hasDecoder_ && !configuredSinceReset_ && packet.isKeyframe && !packet.data.empty()) {
        earlyKeyframe_ = std::move(packet);
        return;
    }
    if (!hasDecoder_ || packet.data.empty() || !decoding_->currentSurface()) return;

    // What the decoder made of the frames before decides first, as a display layer's status would.
    DecoderStatus status;
    int waiting;
    std::optional<PictureRefusal> refusal;
    {
        std::lock_guard guard(decoding_->lock);
        status = decoding_->status;
        waiting = decoding_->waiting;
        refusal = decoding_->refusal;
    }
    // The decode queue has blanked the surface and let its decoder go already.
    if (status == DecoderStatus::refused) return refuse(refusal.value_or(PictureRefusal::unsupportedFormat), false);
    if (status == DecoderStatus::failed) {
        if (!failures_.notified) ++failures_.consecutive;
        flush();
        waiting = 0;
        awaitingKeyframe_ = true;
        if (!failures_.notified && failures_.consecutive == 3) {
            failures_.notified = true;
            if (onDecodeFailed) onDecodeFailed();
        }
    } else if (status == DecoderStatus::rendering) {
        failures_.consecutive = 0;
    }

    if (awaitingKeyframe_) {
        if (!packet.isKeyframe) {
            requestKeyframe();
            return;
        }
        awaitingKeyframe_ = false;
    }

    if (waiting >= maxWaitingFrames) {
        // The decoder is falling behind: showing what waits would only show it late.
        flush();
        {
            std::lock_guard guard(statsLock_);
            counters_.flushes += 1;
        }
        if (!packet.isKeyframe) {
            awaitingKeyframe_ = true;
            requestKeyframe();
            return;
        }
    }

    const bool key = packet.isKeyframe;
    const auto bytes = int64_t(packet.data.size());
    uint64_t epoch;
    {
        std::lock_guard guard(decoding_->lock);
        epoch = decoding_->epoch;
        ++decoding_->waiting;
    }
    auto shared = std::make_shared<const VideoFramePacket>(std::move(packet));
    decodeQueue_->async([d = decoding_, shared, epoch] { d->decode(*shared, epoch); });

    if (key && !receivedFirstFrame_) {
        receivedFirstFrame_ = true;
        if (onFirstFrame) onFirstFrame();
    }
    std::lock_guard guard(statsLock_);
    counters_.frames += 1;
    counters_.bytes += bytes;
}

void ViewerVideoPipeline::reset(bool keepImage) {
    hasDecoder_ = false;
    configuredSinceReset_ = false;
    earlyKeyframe_.reset();
    flush();
    receivedFirstFrame_ = false;
    awaitingKeyframe_ = false;
    lastKeyframeRequestAt_ = 0;
    failures_ = {};
    // After whatever the decode queue is working on, so no picture decoded before the reset lands on
    // a blanked surface.
    decodeQueue_->async([d = decoding_, keepImage] {
        d->decoder.reset();
        if (keepImage) return;
        if (auto s = d->currentSurface()) s->clear();
    });
}

void ViewerVideoPipeline::end(bool keepImage) {
    reset(keepImage);
    // After the reset's own work: the decoder is gone by then, so its pictures are back in the pool.
    decodeQueue_->async([release = decoders_.releaseMemory] {
        if (release) release();
    });
}

void ViewerVideoPipeline::refuse(PictureRefusal refusal, bool blank) {
    hasDecoder_ = false;
    flush();
    // A stream accepted later starts over: its first picture is announced as the first again.
    receivedFirstFrame_ = false;
    awaitingKeyframe_ = false;
    failures_ = {};
    {
        // Frames of a refused stream were never shown: they count toward no frame rate.
        std::lock_guard guard(statsLock_);
        counters_.frames = 0;
        counters_.bytes = 0;
    }
    if (blank) {
        decodeQueue_->async([d = decoding_] {
            d->decoder.reset();
            if (auto s = d->currentSurface()) s->clear();
        });
    }
    if (onPictureRefused) onPictureRefused(refusal);
}

void ViewerVideoPipeline::flush() {
    std::lock_guard guard(decoding_->lock);
    ++decoding_->epoch;
    decoding_->waiting = 0;
    decoding_->status = DecoderStatus::unknown;
    decoding_->refusal.reset();
}

void ViewerVideoPipeline::poll() {
    std::optional<PictureRefusal> refusal;
    {
        std::lock_guard guard(decoding_->lock);
        if (decoding_->status != DecoderStatus::refused) return;
        refusal = decoding_->refusal;
    }
    refuse(refusal.value_or(PictureRefusal::unsupportedFormat), false);
}

ViewerVideoPipeline::Counters ViewerVideoPipeline::takeCounters() {
    std::lock_guard lock(statsLock_);
    return std::exchange(counters_, Counters{});
}

void ViewerVideoPipeline::requestKeyframe() {
    const double now = clock_ ? clock_() : 0;
    if (now - lastKeyframeRequestAt_ > 1.0) {
        lastKeyframeRequestAt_ = now;
        if (onNeedsKeyframe) onNeedsKeyframe();
    }
}
