#include "CorvexAgent/Viewer/ViewerVideoPipeline.h"

ViewerVideoPipeline::ViewerVideoPipeline(DecoderFactory decoders, std::function<double()> clock)
    : decoders_(std::move(decoders)), clock_(std::move(clock)) {}

ViewerVideoPipeline::DecoderFactory ViewerVideoPipeline::hevcDecoders() {
    return [](const VideoConfig& c) { return HevcDecoder::create(c.vps, c.sps, c.pps); };
}

bool ViewerVideoPipeline::hardwareDecodes444() { return HevcDecoder::hardwareDecodes444(); }

void ViewerVideoPipeline::setSurface(const std::shared_ptr<VideoSurface>& surface) {
    std::lock_guard lock(surfaceLock_);
    surface_ = surface;
}

std::optional<std::string> ViewerVideoPipeline::configure(const VideoConfig& config) {
    std::unique_ptr<VideoDecoder> decoder;
    if (!config.vps.empty() && !config.sps.empty() && !config.pps.empty() && decoders_) decoder = decoders_(config);
    std::optional<std::string> label = decoder ? decoder->chromaLabel() : std::nullopt;
    {
        // No decoder stops every frame until the next usable configuration.
        std::lock_guard lock(formatLock_);
        decoder_ = std::move(decoder);
    }
    awaitingKeyframe_ = true;
    failures_ = {};
    status_ = DecoderStatus::unknown;
    requestKeyframe();
    // The surface keeps its last picture until the new stream's first one replaces it.
    return label;
}

void ViewerVideoPipeline::enqueue(const VideoFramePacket& packet) {
    std::shared_ptr<VideoSurface> surface;
    {
        std::lock_guard lock(surfaceLock_);
        surface = surface_.lock();
    }
    std::lock_guard formatLock(formatLock_);
    if (!decoder_ || !surface || packet.data.empty()) return;

    // The outcome of the previous packet decides first, as a display layer's status would.
    if (status_ == DecoderStatus::failed) {
        if (!failures_.notified) ++failures_.consecutive;
        decoder_->flush();
        awaitingKeyframe_ = true;
        status_ = DecoderStatus::unknown;
        if (!failures_.notified && failures_.consecutive == 3) {
            failures_.notified = true;
            if (onDecodeFailed) onDecodeFailed();
        }
    } else if (status_ == DecoderStatus::rendering) {
        failures_.consecutive = 0;
    }

    if (awaitingKeyframe_) {
        if (!packet.isKeyframe) {
            requestKeyframe();
            return;
        }
        awaitingKeyframe_ = false;
    }

    DecodedPicturePtr picture;
    switch (decoder_->decode(packet.data, packet.pts, &picture)) {
        case VideoDecoder::Result::failed:
            status_ = DecoderStatus::failed;
            return;
        case VideoDecoder::Result::picture:
            status_ = DecoderStatus::rendering;
            surface->show(std::move(picture));
            break;
        case VideoDecoder::Result::noPicture:
            break;
    }
    if (packet.isKeyframe && !receivedFirstFrame_) {
        receivedFirstFrame_ = true;
        if (onFirstFrame) onFirstFrame();
    }
    std::lock_guard stats(statsLock_);
    counters_.frames += 1;
    counters_.bytes += int64_t(packet.data.size());
}

void ViewerVideoPipeline::reset(bool keepImage) {
    {
        std::lock_guard lock(formatLock_);
        decoder_.reset();
    }
    receivedFirstFrame_ = false;
    awaitingKeyframe_ = false;
    lastKeyframeRequestAt_ = 0;
    failures_ = {};
    status_ = DecoderStatus::unknown;
    if (!keepImage) {
        std::shared_ptr<VideoSurface> surface;
        {
            std::lock_guard lock(surfaceLock_);
            surface = surface_.lock();
        }
        if (surface) surface->clear();
    }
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
