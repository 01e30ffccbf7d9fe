#include "Platform/Media/AudioCodec.h"

#include <opus.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cstring>
#include <vector>

namespace {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kOpusBitrate = 128000;  // stereo system audio: music and speech alike
constexpr int kAacBitrate = 160000;

bool inputUsable(const PcmFormat& input) {
    return input.sampleRate == kSampleRate && (input.channels == 1 || input.channels == 2);
}

// Appends the input frames to `fifo` as interleaved stereo floats.
void appendStereoFloat(std::vector<float>& fifo, const PcmFormat& input, const uint8_t* data, int frames) {
    const size_t start = fifo.size();
    fifo.resize(start + static_cast<size_t>(frames) * kChannels);
    float* out = fifo.data() + start;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < kChannels; ++c) {
            const int source = input.channels == 1 ? 0 : c;
            const size_t index = static_cast<size_t>(f) * input.channels + source;
            float v;
            if (input.sampleType == PcmSampleType::float32) {
                std::memcpy(&v, data + index * 4, 4);
            } else {
                int16_t s;
                std::memcpy(&s, data + index * 2, 2);
                v = static_cast<float>(s) / 32768.0f;
            }
            out[static_cast<size_t>(f) * kChannels + c] = v;
        }
    }
}

class OpusPacketEncoder final : public AudioPacketEncoder {
public:
    static std::unique_ptr<OpusPacketEncoder> make(const PcmFormat& input) {
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
        if (!encoder || error != OPUS_OK) return nullptr;
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kOpusBitrate));
        auto result = std::unique_ptr<OpusPacketEncoder>(new OpusPacketEncoder(encoder, input));
        return result;
    }
    ~OpusPacketEncoder() override { opus_encoder_destroy(encoder_); }

    int framesPerPacket() const override { return 960; }

    // The Ogg Opus identification header (RFC 7845 §5.1): what an opus decoder is set up from.
    std::optional<Bytes> magicCookie() const override {
        opus_int32 preSkip = 0;
        opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&preSkip));
        Bytes head = bytesOf("OpusHead");
        head.push_back(1);  // version
        head.push_back(kChannels);
        head.push_back(static_cast<uint8_t>(preSkip & 0xFF));
        head.push_back(static_cast<uint8_t>((preSkip >> 8) & 0xFF));
        for (int i = 0; i < 4; ++i) head.push_back(static_cast<uint8_t>((kSampleRate >> (8 * i)) & 0xFF));
        head.push_back(0);  // output gain
        head.push_back(0);
        head.push_back(0);  // channel mapping family 0
        return head;
    }

    bool push(const uint8_t* data, int frames) override {
        if (frames < 0) return false;
        appendStereoFloat(fifo_, input_, data, frames);
        return true;
    }

    std::optional<Bytes> pullPacket() override {
        const size_t need = 960 * kChannels;
        if (fifo_.size() < need) return std::nullopt;
        Bytes packet(4000);
        const opus_int32 size = opus_encode_float(encoder_, fifo_.data(), 960, packet.data(),
                                                  static_cast<opus_int32>(packet.size()));
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(need));
        if (size < 0) return std::nullopt;
        packet.resize(static_cast<size_t>(size));
        return packet;
    }

private:
    OpusPacketEncoder(OpusEncoder* encoder, PcmFormat input) : encoder_(encoder), input_(input) {}
    OpusEncoder* encoder_;
    PcmFormat input_;
    std::vector<float> fifo_;
};

class AacPacketEncoder final : public AudioPacketEncoder {
public:
    static std::unique_ptr<AacPacketEncoder> make(const PcmFormat& input) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return nullptr;
        auto result = std::unique_ptr<AacPacketEncoder>(new AacPacketEncoder(input));
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        if (!ctx) return nullptr;
        result->ctx_ = ctx;
        ctx->sample_rate = kSampleRate;
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&ctx->ch_layout, kChannels);
        ctx->bit_rate = kAacBitrate;
        ctx->profile = FF_PROFILE_AAC_LOW;
        ctx->time_base = AVRational{1, kSampleRate};
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(ctx, codec, nullptr) < 0) return nullptr;
        if (ctx->frame_size != 1024) return nullptr;
        result->frame_ = av_frame_alloc();
        result->packet_ = av_packet_alloc();
        if (!result->frame_ || !result->packet_) return nullptr;
        return result;
    }
    ~AacPacketEncoder() override {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }

    int framesPerPacket() const override { return 1024; }

    // The MPEG-4 elementary stream descriptor around the AudioSpecificConfig, the form in which an AAC
    // decoder configuration travels as a magic cookie (ISO/IEC 14496-1 §7.2.6.5).
    std::optional<Bytes> magicCookie() const override {
        if (!ctx_->extradata || ctx_->extradata_size < 2) return std::nullopt;
        const Bytes asc(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
        auto descriptor = [](uint8_t tag, const Bytes& body) {
            Bytes out{tag, 0x80, 0x80, 0x80, static_cast<uint8_t>(body.size())};
            out.insert(out.end(), body.begin(), body.end());
            return out;
        };
        Bytes decoderConfig{0x40, 0x15, 0, 0, 0};  // MPEG-4 audio, audio stream; buffer size 0
        BigEndian::appendU32(decoderConfig, kAacBitrate);  // max bitrate
        BigEndian::appendU32(decoderConfig, kAacBitrate);  // average bitrate
        const Bytes specific = descriptor(0x05, asc);
        decoderConfig.insert(decoderConfig.end(), specific.begin(), specific.end());
        Bytes es{0, 0, 0};  // ES_ID 0, no flags
        const Bytes config = descriptor(0x04, decoderConfig);
        es.insert(es.end(), config.begin(), config.end());
        const Bytes sl = descriptor(0x06, Bytes{0x02});
        es.insert(es.end(), sl.begin(), sl.end());
        return descriptor(0x03, es);
    }

    bool push(const uint8_t* data, int frames) override {
        if (frames < 0) return false;
        appendStereoFloat(fifo_, input_, data, frames);
        return true;
    }

    std::optional<Bytes> pullPacket() override {
        // The encoder holds a few frames back (its priming delay); keep feeding it until a packet comes.
        while (true) {
            const int received = avcodec_receive_packet(ctx_, packet_);
            if (received == 0) {
                Bytes out(packet_->data, packet_->data + packet_->size);
                av_packet_unref(packet_);
                return out;
            }
            if (received != AVERROR(EAGAIN)) return std::nullopt;
            if (fifo_.size() < 1024 * kChannels) return std::nullopt;
            frame_->nb_samples = 1024;
            frame_->format = AV_SAMPLE_FMT_FLTP;
            frame_->sample_rate = kSampleRate;
            av_channel_layout_default(&frame_->ch_layout, kChannels);
            if (av_frame_get_buffer(frame_, 0) < 0) return std::nullopt;
            auto* left = reinterpret_cast<float*>(frame_->data[0]);
            auto* right = reinterpret_cast<float*>(frame_->data[1]);
            for (int i = 0; i < 1024; ++i) {
                left[i] = fifo_[static_cast<size_t>(i) * 2];
                right[i] = fifo_[static_cast<size_t>(i) * 2 + 1];
            }
            fifo_.erase(fifo_.begin(), fifo_.begin() + 1024 * kChannels);
            frame_->pts = nextPts_;
            nextPts_ += 1024;
            const int sent = avcodec_send_frame(ctx_, frame_);
            av_frame_unref(frame_);
            if (sent < 0) return std::nullopt;
        }
    }

private:
    explicit AacPacketEncoder(PcmFormat input) : input_(input) {}
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    PcmFormat input_;
    std::vector<float> fifo_;
    int64_t nextPts_ = 0;
};

}  // namespace

namespace AudioCodec {

bool canEncode(AudioCodecFormat format) {
    return format == AudioCodecFormat::opus || format == AudioCodecFormat::aacLc;
}

int framesPerPacket(AudioCodecFormat format) {
    switch (format) {
    case AudioCodecFormat::opus:
        return 960;
    case AudioCodecFormat::aacEld:
        return 480;
    case AudioCodecFormat::aacLc:
        return 1024;
    }
    return 0;
}

std::unique_ptr<AudioPacketEncoder> makeEncoder(AudioCodecFormat format, const PcmFormat& input) {
    if (!inputUsable(input)) return nullptr;
    switch (format) {
    case AudioCodecFormat::opus:
        return OpusPacketEncoder::make(input);
    case AudioCodecFormat::aacLc:
        return AacPacketEncoder::make(input);
    case AudioCodecFormat::aacEld:
        return nullptr;
    }
    return nullptr;
}

}  // namespace AudioCodec
