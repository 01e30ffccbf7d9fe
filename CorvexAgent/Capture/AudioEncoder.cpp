#include "CorvexAgent/Capture/AudioEncoder.h"

namespace {

AudioCodecFormat formatOf(AudioCodecKind codec) {
    switch (codec) {
    case AudioCodecKind::opus:
        return AudioCodecFormat::opus;
    case AudioCodecKind::aacEld:
        return AudioCodecFormat::aacEld;
    case AudioCodecKind::aacLc:
        return AudioCodecFormat::aacLc;
    }
    return AudioCodecFormat::opus;
}

const PcmFormat kStandardInput{static_cast<int>(AudioCodecInfo::sampleRate), AudioCodecInfo::channels,
                                PcmSampleType::float32};

}  // namespace

std::string AudioEncoder::wireName(AudioCodecKind codec) { return std::string(rawValue(codec)); }

AudioEncoder::AudioEncoder(AudioCodecKind codec, ConfigHandler onConfig, PacketHandler onPacket)
    : codec_(codec), onConfig_(std::move(onConfig)), onPacket_(std::move(onPacket)) {}

std::unique_ptr<AudioEncoder> AudioEncoder::create(AudioCodecKind codec, ConfigHandler onConfig,
                                                   PacketHandler onPacket) {
    if (!AudioCodec::canEncode(formatOf(codec))) return nullptr;
    return std::unique_ptr<AudioEncoder>(new AudioEncoder(codec, std::move(onConfig), std::move(onPacket)));
}

std::optional<AudioCodecKind> AudioEncoder::negotiate(const std::vector<std::string>& clientCodecs) {
    for (const std::string& name : clientCodecs) {
        const std::optional<AudioCodecKind> kind = enumFromRaw<AudioCodecKind>(name);
        if (!kind) continue;
        if (!AudioCodec::canEncode(formatOf(*kind))) continue;
        if (AudioCodec::makeEncoder(formatOf(*kind), kStandardInput)) return kind;
    }
    return std::nullopt;
}

void AudioEncoder::handle(const AudioSampleBuffer& buffer) {
    if (!buffer.format || buffer.frameCount < 1) return;
    const size_t bytesPerSample = buffer.format->sampleType == PcmSampleType::float32 ? 4 : 2;
    const size_t needed = static_cast<size_t>(buffer.frameCount) * buffer.format->channels * bytesPerSample;
    if (buffer.format->channels < 1 || buffer.data.size() < needed) return;  // the copy would fail

    if (!inputFormat_ || *inputFormat_ != *buffer.format || !converter_) {
        converter_ = AudioCodec::makeEncoder(formatOf(codec_), *buffer.format);
        inputFormat_ = buffer.format;
        // Audio queued in the old format is dropped with the old converter.
        pendingInput_.clear();
        pendingFrames_ = 0;
    }
    if (!converter_) return;  // the next buffer tries again

    pendingInput_.push_back(buffer);
    pendingFrames_ += buffer.frameCount;
    while (pendingFrames_ > kMaxPendingFrames && pendingInput_.size() > 1) {
        pendingFrames_ -= pendingInput_.front().frameCount;
        pendingInput_.pop_front();
    }
    drain(buffer.pts);
}

void AudioEncoder::drain(double pts) {
    // One packet at a time, handing over queued input only as the converter asks for more; every
    // packet of one drain carries the triggering buffer's time.
    while (true) {
        std::optional<Bytes> packet = converter_->pullPacket();
        if (!packet) {
            if (pendingInput_.empty()) return;  // input ran out
            const AudioSampleBuffer& next = pendingInput_.front();
            const bool taken = converter_->push(next.data.data(), next.frameCount);
            if (!taken) return;  // a conversion error: the input stays queued for the next drain
            pendingFrames_ -= next.frameCount;
            pendingInput_.pop_front();
            continue;
        }
        if (!configSent_) {
            configSent_ = true;
            AudioConfig config;
            config.codec = wireName(codec_);
            config.sampleRate = AudioCodecInfo::sampleRate;
            config.channels = AudioCodecInfo::channels;
            config.cookie = converter_->magicCookie();
            if (onConfig_) onConfig_(config);
        }
        if (onPacket_) onPacket_(AudioFramePacket{pts, std::move(*packet)});
    }
}

bool AudioInbox::push(AudioSampleBuffer buffer) {
    std::lock_guard<std::mutex> guard(lock_);
    frames_ += buffer.frameCount;
    buffers_.push_back(std::move(buffer));
    while (frames_ > maxFrames_ && buffers_.size() > 1) {
        frames_ -= buffers_.front().frameCount;
        buffers_.pop_front();
        ++dropped_;
    }
    if (drainScheduled_) return false;
    drainScheduled_ = true;
    return true;
}

std::deque<AudioSampleBuffer> AudioInbox::takeAll() {
    std::lock_guard<std::mutex> guard(lock_);
    std::deque<AudioSampleBuffer> out;
    out.swap(buffers_);
    frames_ = 0;
    drainScheduled_ = false;
    return out;
}

uint64_t AudioInbox::droppedBuffers() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dropped_;
}
