#include "Platform/Media/HevcDecoder.h"

#include "Platform/Core/ProcessorSet.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <malloc.h>
#include <thread>
#include <vector>

namespace {

const uint8_t startCode[4] = {0, 0, 0, 1};

void appendAnnexB(std::vector<uint8_t>& out, const Bytes& unit) {
    out.insert(out.end(), startCode, startCode + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}

std::optional<std::string> chromaOf(AVPixelFormat format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d || d->nb_components < 3) return std::nullopt;
    if (d->log2_chroma_w == 1 && d->log2_chroma_h == 1) return "4:2:0";
    if (d->log2_chroma_w == 1 && d->log2_chroma_h == 0) return "4:2:2";
    if (d->log2_chroma_w == 0 && d->log2_chroma_h == 0) return "4:4:4";
    return std::nullopt;
}

class FramePicture final : public DecodedPicture {
public:
    explicit FramePicture(AVFrame* frame) : frame_(frame) {}
    ~FramePicture() override { av_frame_free(&frame_); }
    int width() const override { return frame_->width; }
    int height() const override { return frame_->height; }
    std::string chroma() const override { return chromaOf(AVPixelFormat(frame_->format)).value_or(""); }
    const uint8_t* plane(int i) const override { return i >= 0 && i < 3 ? frame_->data[i] : nullptr; }
    int stride(int i) const override { return i >= 0 && i < 3 ? frame_->linesize[i] : 0; }
    double pts() const override { return frame_->pts == AV_NOPTS_VALUE ? 0 : double(frame_->pts) / 90000.0; }
    // From the stream's VUI as the decoder exports it; unspecified keeps the defaults.
    Range range() const override { return frame_->color_range == AVCOL_RANGE_MPEG ? Range::video : Range::full; }
    Matrix matrix() const override {
        switch (frame_->colorspace) {
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return Matrix::bt601;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return Matrix::bt2020;
        default:
            return Matrix::bt709;
        }
    }

private:
    AVFrame* frame_;
};

class FfmpegHevcDecoder final : public VideoDecoder {
public:
    ~FfmpegHevcDecoder() override {
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
        // What the decoder freed goes back to the system rather than staying with the C library, so a
        // viewer that reconnects again and again does not grow by a decoder's buffers each time.
        (void)malloc_trim(0);
    }

    bool open(const Bytes& vps, const Bytes& sps, const Bytes& pps) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        if (!codec) return false;
        context_ = avcodec_alloc_context3(codec);
        packet_ = av_packet_alloc();
        if (!context_ || !packet_) return false;
        // Slice threads only: frame threads would hold every picture back by one frame per thread.
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context_->thread_type = FF_THREAD_SLICE;
        context_->thread_count = std::min(8, ProcessorSet::usableCount());
        std::vector<uint8_t> extradata;
        for (const Bytes* unit : {&vps, &sps, &pps}) appendAnnexB(extradata, *unit);
        context_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context_->extradata) return false;
        std::copy(extradata.begin(), extradata.end(), context_->extradata);
        context_->extradata_size = int(extradata.size());
        if (avcodec_open2(context_, codec, nullptr) < 0) return false;
        // The decoder reads the parameter sets at open and exports the SPS's picture format.
        chroma_ = chromaOf(context_->pix_fmt);
        return true;
    }

    std::optional<std::string> chromaLabel() const override { return chroma_; }

    Result decode(const Bytes& unit, double pts, DecodedPicturePtr* out) override {
        if (av_new_packet(packet_, int(unit.size())) < 0) return Result::failed;
        std::copy(unit.begin(), unit.end(), packet_->data);
        if (!isAnnexB(unit) && !lengthPrefixedToAnnexB(packet_->data, unit.size())) {
            av_packet_unref(packet_);
            return Result::failed;
        }
        packet_->pts = int64_t(pts * 90000.0);
        const int sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (sent < 0 && sent != AVERROR(EAGAIN)) return Result::failed;
        Result result = Result::noPicture;
        for (;;) {
            AVFrame* frame = av_frame_alloc();
            const int got = avcodec_receive_frame(context_, frame);
            if (got < 0) {
                av_frame_free(&frame);
                if (got != AVERROR(EAGAIN) && got != AVERROR_EOF) return Result::failed;
                break;
            }
            if (frame->decode_error_flags != 0) {
                av_frame_free(&frame);
                return Result::failed;
            }
            *out = std::make_shared<FramePicture>(frame);  // the latest picture wins
            result = Result::picture;
        }
        return result;
    }

    void flush() override { avcodec_flush_buffers(context_); }

private:
    // A 4-byte length of 1 cannot start a real access unit (a NAL header alone is 2 bytes).
    static bool isAnnexB(const Bytes& unit) {
        return unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1;
    }
    // Rewrites the 4-byte lengths as start codes of the same size, in place.
    static bool lengthPrefixedToAnnexB(uint8_t* data, size_t size) {
        size_t at = 0;
        while (at < size) {
            if (size - at < 4) return false;
            const size_t length = (size_t(data[at]) << 24) | (size_t(data[at + 1]) << 16) | (size_t(data[at + 2]) << 8) |
                                  size_t(data[at + 3]);
            if (length == 0 || length > size - at - 4) return false;
            std::copy(startCode, startCode + 4, data + at);
            at += 4 + length;
        }
        return true;
    }

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::optional<std::string> chroma_;
};

}  // namespace

namespace HevcDecoder {

std::unique_ptr<VideoDecoder> create(const Bytes& vps, const Bytes& sps, const Bytes& pps) {
    if (vps.empty() || sps.empty() || pps.empty()) return nullptr;
    auto decoder = std::make_unique<FfmpegHevcDecoder>();
    if (!decoder->open(vps, sps, pps)) return nullptr;
    return decoder;
}

}  // namespace HevcDecoder
