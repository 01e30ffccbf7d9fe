#include "Platform/Media/AudioDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}
#include <opus/opus.h>

namespace {

// Reads one MPEG-4 descriptor header (tag, then a length of up to four 7-bit groups).
bool readDescriptor(const Bytes& data, size_t& at, uint8_t& tag, size_t& length) {
    if (at >= data.size()) return false;
    tag = data[at++];
    length = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= data.size()) return false;
        const uint8_t b = data[at++];
        length = (length << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    return length <= data.size() - at;
}

// The AudioSpecificConfig inside a cookie: the cookie is either that config itself or an
// elementary-stream descriptor carrying it (ES -> DecoderConfig -> DecoderSpecificInfo).
std::optional<Bytes> audioSpecificConfig(const Bytes& cookie) {
    if (cookie.empty() || cookie[0] != 0x03) return cookie;
    size_t at = 0;
    uint8_t tag = 0;
    size_t length = 0;
    if (!readDescriptor(cookie, at, tag, length) || tag != 0x03 || length < 3) return std::nullopt;
    const uint8_t flags = cookie[at + 2];
    at += 3;
    if (flags & 0x80) at += 2;                                      // depends-on ES id
    if ((flags & 0x40) && at < cookie.size()) at += 1 + cookie[at];  // URL
    if (flags & 0x20) at += 2;                                      // OCR ES id
    if (!readDescriptor(cookie, at, tag, length) || tag != 0x04 || length < 13) return std::nullopt;
    at += 13;
    if (!readDescriptor(cookie, at, tag, length) || tag != 0x05) return std::nullopt;
    return Bytes(cookie.begin() + long(at), cookie.begin() + long(at + length));
}

class OpusPacketDecoder final : public AudioPacketDecoder {
public:
    ~OpusPacketDecoder() override {
        if (decoder_) opus_decoder_destroy(decoder_);
    }
    bool open() {
        int error = 0;
        decoder_ = opus_decoder_create(AudioDecoding::sampleRate, AudioDecoding::channels, &error);
        return decoder_ && error == OPUS_OK;
    }
    int decode(const Bytes& packet, std::vector<float>* pcm) override {
        // An empty packet would ask for loss concealment; the caller has nothing to conceal.
        if (packet.empty()) return 0;
        // The longest opus packet is 120 ms.
        pcm->resize(size_t(5760 * AudioDecoding::channels));
        const int frames = opus_decode_float(decoder_, packet.data(), opus_int32(packet.size()), pcm->data(), 5760, 0);
        if (frames <= 0) return 0;
        pcm->resize(size_t(frames * AudioDecoding::channels));
        return frames;
    }

private:
    OpusDecoder* decoder_ = nullptr;
};

class FfmpegAacDecoder final : public AudioPacketDecoder {
public:
    ~FfmpegAacDecoder() override {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    bool open(bool eld, const std::optional<Bytes>& cookie) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        if (!codec) return false;
        context_ = avcodec_alloc_context3(codec);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!context_ || !packet_ || !frame_) return false;
        context_->sample_rate = AudioDecoding::sampleRate;
        av_channel_layout_default(&context_->ch_layout, AudioDecoding::channels);
        Bytes config;
        if (cookie) {
            const auto asc = audioSpecificConfig(*cookie);
            if (!asc) return false;
            config = *asc;
        }
        if (config.empty() && eld) {
            // AAC-ELD cannot be decoded without its configuration: 48 kHz stereo, 480 samples.
            config = {0xF8, 0xE6, 0x50, 0x00};
        }
        if (!config.empty()) {
            context_->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!context_->extradata) return false;
            std::copy(config.begin(), config.end(), context_->extradata);
            context_->extradata_size = int(config.size());
        }
        return avcodec_open2(context_, codec, nullptr) >= 0;
    }
    int decode(const Bytes& packet, std::vector<float>* pcm) override {
        if (packet.empty()) return 0;
        if (av_new_packet(packet_, int(packet.size())) < 0) return 0;
        std::copy(packet.begin(), packet.end(), packet_->data);
        const int sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (sent < 0) return 0;
        pcm->clear();
        while (avcodec_receive_frame(context_, frame_) >= 0) {
            appendStereo(*frame_, pcm);
            av_frame_unref(frame_);
        }
        return int(pcm->size() / AudioDecoding::channels);
    }

private:
    static void appendStereo(const AVFrame& f, std::vector<float>* pcm) {
        const int channels = f.ch_layout.nb_channels;
        if (channels < 1) return;
        for (int i = 0; i < f.nb_samples; ++i) {
            for (int c = 0; c < AudioDecoding::channels; ++c) {
                const int source = std::min(c, channels - 1);  // mono plays on both sides
                float v = 0;
                if (f.format == AV_SAMPLE_FMT_FLTP) {
                    v = reinterpret_cast<const float*>(f.extended_data[source])[i];
                } else if (f.format == AV_SAMPLE_FMT_FLT) {
                    v = reinterpret_cast<const float*>(f.extended_data[0])[i * channels + source];
                } else if (f.format == AV_SAMPLE_FMT_S16P) {
                    v = float(reinterpret_cast<const int16_t*>(f.extended_data[source])[i]) / 32768.0f;
                }
                pcm->push_back(v);
            }
        }
    }

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

}  // namespace

namespace AudioDecoding {

std::unique_ptr<AudioPacketDecoder> makeDecoder(AudioCodecFormat format, const std::optional<Bytes>& cookie) {
    if (format == AudioCodecFormat::opus) {
        auto d = std::make_unique<OpusPacketDecoder>();
        return d->open() ? std::move(d) : nullptr;
    }
    auto d = std::make_unique<FfmpegAacDecoder>();
    return d->open(format == AudioCodecFormat::aacEld, cookie) ? std::move(d) : nullptr;
}

}  // namespace AudioDecoding
