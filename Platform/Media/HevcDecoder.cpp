#include "Platform/Media/HevcDecoder.h"

#include "Platform/Core/ProcessorSet.h"
#include "Platform/Media/HevcSequenceParameterSet.h"
#include "Platform/Media/PictureBufferPool.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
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

// Where each plane of a decoded frame goes in one block: rows laid out as FFmpeg's own frames are
// (width and height rounded up as the decoder needs, rows a multiple of the CPU's alignment apart),
// each plane starting on a 64-byte boundary and followed by the same spare bytes FFmpeg gives its own
// planes (its vector code reads and writes a little past a plane's end).
struct FrameLayout {
    int linesize[4] = {};
    size_t offset[4] = {};
    size_t bytes = 0;
};

constexpr size_t kPlaneSlack = 16 + 64;  // FFmpeg's own (16 bytes and its largest alignment less one), rounded

std::optional<FrameLayout> frameLayout(AVCodecContext* context, const AVFrame& frame) {
    const AVPixelFormat format = AVPixelFormat(frame.format);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d || (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) || frame.width <= 0 || frame.height <= 0) {
        return std::nullopt;
    }
    int width = frame.width, height = frame.height;
    int strideAlign[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(context, &width, &height, strideAlign);
    FrameLayout layout;
    // Widened until every row length is a multiple of its plane's alignment, as FFmpeg's own frames are.
    for (bool aligned = false; !aligned;) {
        if (av_image_fill_linesizes(layout.linesize, format, width) < 0) return std::nullopt;
        width += width & ~(width - 1);
        aligned = true;
        for (int i = 0; i < 4; ++i) aligned = aligned && (strideAlign[i] <= 0 || layout.linesize[i] % strideAlign[i] == 0);
    }
    ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) linesizes[i] = layout.linesize[i];
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, format, height, linesizes) < 0) return std::nullopt;
    for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
        layout.offset[i] = layout.bytes;
        const size_t end = layout.bytes + sizes[i] + kPlaneSlack;
        layout.bytes = (end + PictureMemory::kAlignment - 1) / PictureMemory::kAlignment * PictureMemory::kAlignment;
    }
    return layout;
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
    explicit FfmpegHevcDecoder(std::shared_ptr<PictureBufferPool> pool) : pool_(std::move(pool)) {}

    ~FfmpegHevcDecoder() override {
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
        // What the decoder freed goes back to the system rather than staying with the C library, so a
        // viewer that reconnects again and again does not grow by a decoder's buffers each time.
        (void)malloc_trim(0);
    }

    bool open(const Bytes& vps, const Bytes& sps, const Bytes& pps) {
        // FFmpeg reads every unit of its set-up data, whichever field carried it: all are judged.
        std::vector<uint8_t> extradata;
        for (const Bytes* unit : {&vps, &sps, &pps}) appendAnnexB(extradata, *unit);
        if (refuseOn(HevcSequenceParameterSet::judgeAnnexB(extradata.data(), extradata.size()))) return true;
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        if (!codec) return false;
        context_ = avcodec_alloc_context3(codec);
        packet_ = av_packet_alloc();
        if (!context_ || !packet_) return false;
        // Slice threads only: frame threads would hold every picture back by one frame per thread.
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context_->thread_type = FF_THREAD_SLICE;
        context_->thread_count = std::min(8, ProcessorSet::usableCount());
        context_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context_->extradata) return false;
        std::copy(extradata.begin(), extradata.end(), context_->extradata);
        context_->extradata_size = int(extradata.size());
        if (pool_ && (codec->capabilities & AV_CODEC_CAP_DR1)) {
            context_->opaque = pool_.get();
            context_->get_buffer2 = &FfmpegHevcDecoder::pooledBuffer;
        }
        if (avcodec_open2(context_, codec, nullptr) < 0) return false;
        // The decoder reads the parameter sets at open and exports the SPS's picture format.
        chroma_ = chromaOf(context_->pix_fmt);
        return true;
    }

    std::optional<std::string> chromaLabel() const override { return chroma_; }
    std::optional<PictureRefusal> refusal() const override { return refusal_; }

    Result decode(const Bytes& unit, double pts, DecodedPicturePtr* out) override {
        if (refusal_) return Result::refused;
        if (av_new_packet(packet_, int(unit.size())) < 0) return Result::failed;
        std::copy(unit.begin(), unit.end(), packet_->data);
        if (!isAnnexB(unit) && !lengthPrefixedToAnnexB(packet_->data, unit.size())) {
            av_packet_unref(packet_);
            return Result::failed;
        }
        // A parameter set sent within the stream replaces the configured one: it is held to the same bounds.
        if (refuseOn(HevcSequenceParameterSet::judgeAnnexB(packet_->data, unit.size()))) {
            av_packet_unref(packet_);
            return Result::refused;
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

    void flush() override {
        if (context_) avcodec_flush_buffers(context_);
    }

private:
    // Refuses the stream for good on any verdict but acceptable: the FFmpeg decoder and its pictures go
    // at once (a refused stream is not decoded again, so nothing of it is kept).
    bool refuseOn(HevcSequenceParameterSet::Verdict verdict) {
        if (verdict == HevcSequenceParameterSet::Verdict::acceptable) return false;
        refusal_ = verdict == HevcSequenceParameterSet::Verdict::tooLarge ? PictureRefusal::tooLarge
                                                                           : PictureRefusal::unsupportedFormat;
        chroma_.reset();
        avcodec_free_context(&context_);
        return true;
    }

    // The decoder's frames in blocks of the pool (called on the decoding thread; released anywhere).
    static int pooledBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
        const std::optional<FrameLayout> layout = frameLayout(context, *frame);
        if (!layout) return avcodec_default_get_buffer2(context, frame, flags);
        PictureMemory::Block block = static_cast<PictureBufferPool*>(context->opaque)->take(layout->bytes);
        if (!block) return AVERROR(ENOMEM);
        auto* held = new PictureMemory::Block(std::move(block));
        frame->buf[0] = av_buffer_create(
            held->get(), layout->bytes, [](void* opaque, uint8_t*) { delete static_cast<PictureMemory::Block*>(opaque); },
            held, 0);
        if (!frame->buf[0]) {
            delete held;
            return AVERROR(ENOMEM);
        }
        for (int i = 0; i < 4; ++i) {
            frame->data[i] = layout->linesize[i] > 0 ? held->get() + layout->offset[i] : nullptr;
            frame->linesize[i] = layout->linesize[i];
        }
        frame->extended_data = frame->data;
        return 0;
    }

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

    std::shared_ptr<PictureBufferPool> pool_;  // the context's get_buffer2 takes from it until the context is freed
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::optional<std::string> chroma_;
    std::optional<PictureRefusal> refusal_;
};

}  // namespace

namespace HevcDecoder {

std::unique_ptr<VideoDecoder> create(const Bytes& vps, const Bytes& sps, const Bytes& pps,
                                     std::shared_ptr<PictureBufferPool> pool) {
    if (vps.empty() || sps.empty() || pps.empty()) return nullptr;
    auto decoder = std::make_unique<FfmpegHevcDecoder>(std::move(pool));
    if (!decoder->open(vps, sps, pps)) return nullptr;
    return decoder;
}

}  // namespace HevcDecoder
