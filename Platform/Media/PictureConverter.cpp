#include "Platform/Media/PictureConverter.h"

#include "Platform/Core/ProcessorSet.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <thread>

namespace {

struct ContextDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame over memory someone else owns: sws_scale_frame wants buffers on both frames (a frame
// without them is copied or allocated); the free callback does nothing.
bool wrap(AVFrame* frame, int plane, uint8_t* data, size_t size) {
    frame->data[plane] = data;
    frame->buf[plane] = av_buffer_create(data, size, [](void*, uint8_t*) {}, nullptr, 0);
    return frame->buf[plane] != nullptr;
}

}  // namespace

struct PictureConverter::Impl {
    std::unique_ptr<SwsContext, ContextDeleter> context;
    int sourceWidth = 0, sourceHeight = 0, width = 0, height = 0;
    AVPixelFormat source = AV_PIX_FMT_NONE;
    Range range = Range::full;
    DecodedPicture::Matrix matrix = DecodedPicture::Matrix::bt709;

    bool prepare(int sw, int sh, AVPixelFormat format, int w, int h, Range r, DecodedPicture::Matrix m) {
        if (context && sw == sourceWidth && sh == sourceHeight && format == source && w == width && h == height &&
            r == range && m == matrix) {
            return true;
        }
        context.reset(sws_alloc_context());
        if (!context) return false;
        SwsContext* c = context.get();
        av_opt_set_int(c, "srcw", sw, 0);
        av_opt_set_int(c, "srch", sh, 0);
        av_opt_set_int(c, "src_format", format, 0);
        av_opt_set_int(c, "dstw", w, 0);
        av_opt_set_int(c, "dsth", h, 0);
        av_opt_set_int(c, "dst_format", AV_PIX_FMT_BGRA, 0);
        // Bilinear: redrawn at display rate, and area filtering costs twice as much for a difference
        // nobody sees at window sizes. Slices on a few threads: 4:4:4 and 4K targets have no fast
        // single-threaded path (measured 12-16 ms for one 1080p picture on one thread).
        av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0);
        av_opt_set_int(c, "threads", std::clamp(ProcessorSet::usableCount() / 2, 1, 4), 0);
        if (sws_init_context(c, nullptr, nullptr) < 0) {
            context.reset();
            return false;
        }
        const int colorspace = m == DecodedPicture::Matrix::bt601    ? SWS_CS_ITU601
                               : m == DecodedPicture::Matrix::bt2020 ? SWS_CS_BT2020
                                                                     : SWS_CS_ITU709;
        const int* coefficients = sws_getCoefficients(colorspace);
        sws_setColorspaceDetails(c, coefficients, r == Range::full ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
        sourceWidth = sw;
        sourceHeight = sh;
        source = format;
        width = w;
        height = h;
        range = r;
        matrix = m;
        return true;
    }
};

PictureConverter::PictureConverter() : impl_(std::make_unique<Impl>()) {}
PictureConverter::~PictureConverter() = default;

bool PictureConverter::convert(const DecodedPicture& picture, int width, int height, uint8_t* out, int outStride,
                               size_t outBytes, std::optional<Range> range) {
    if (width <= 0 || height <= 0 || picture.width() <= 0 || picture.height() <= 0) return false;
    if (outStride < width * 4 || !PictureMemory::fits(out, outStride, height, outBytes)) return false;
    const std::string chroma = picture.chroma();
    AVPixelFormat format;
    int chromaRows;
    if (chroma == "4:2:0") {
        format = AV_PIX_FMT_YUV420P;
        chromaRows = (picture.height() + 1) / 2;
    } else if (chroma == "4:2:2") {
        format = AV_PIX_FMT_YUV422P;
        chromaRows = picture.height();
    } else if (chroma == "4:4:4") {
        format = AV_PIX_FMT_YUV444P;
        chromaRows = picture.height();
    } else {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (!picture.plane(i) || picture.stride(i) <= 0) return false;
    }
    if (!impl_->prepare(picture.width(), picture.height(), format, width, height, range.value_or(picture.range()),
                        picture.matrix())) {
        return false;
    }

    FramePtr source(av_frame_alloc());
    FramePtr target(av_frame_alloc());
    if (!source || !target) return false;
    source->format = format;
    source->width = picture.width();
    source->height = picture.height();
    for (int i = 0; i < 3; ++i) {
        const int rows = i == 0 ? picture.height() : chromaRows;
        source->linesize[i] = picture.stride(i);
        if (!wrap(source.get(), i, const_cast<uint8_t*>(picture.plane(i)), size_t(picture.stride(i)) * rows)) {
            return false;
        }
    }
    target->format = AV_PIX_FMT_BGRA;
    target->width = width;
    target->height = height;
    target->linesize[0] = outStride;
    if (!wrap(target.get(), 0, out, outBytes)) return false;
    return sws_scale_frame(impl_->context.get(), target.get(), source.get()) >= 0;
}
