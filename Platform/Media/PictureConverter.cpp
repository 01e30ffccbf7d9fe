#include "Platform/Media/PictureConverter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

struct PictureConverter::Impl {
    SwsContext* context = nullptr;
    Range range = Range::full;
    bool configured = false;
    ~Impl() { sws_freeContext(context); }
};

PictureConverter::PictureConverter() : impl_(std::make_unique<Impl>()) {}
PictureConverter::~PictureConverter() = default;

bool PictureConverter::convert(const DecodedPicture& picture, int width, int height, uint8_t* out, int outStride,
                               Range range) {
    if (width <= 0 || height <= 0 || picture.width() <= 0 || picture.height() <= 0 || !out) return false;
    if (outStride < width * 4) return false;
    const std::string chroma = picture.chroma();
    AVPixelFormat source;
    if (chroma == "4:2:0") {
        source = AV_PIX_FMT_YUV420P;
    } else if (chroma == "4:2:2") {
        source = AV_PIX_FMT_YUV422P;
    } else if (chroma == "4:4:4") {
        source = AV_PIX_FMT_YUV444P;
    } else {
        return false;
    }
    const uint8_t* planes[4] = {picture.plane(0), picture.plane(1), picture.plane(2), nullptr};
    const int strides[4] = {picture.stride(0), picture.stride(1), picture.stride(2), 0};
    if (!planes[0] || !planes[1] || !planes[2]) return false;

    // Bilinear: the view is redrawn at display rate, and area filtering costs twice as much for a
    // difference nobody sees at window sizes.
    SwsContext* context = sws_getCachedContext(impl_->context, picture.width(), picture.height(), source, width, height,
                                               AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!context) return false;
    if (context != impl_->context || !impl_->configured || impl_->range != range) {
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(context, coefficients, range == Range::full ? 1 : 0, coefficients, 1, 0, 1 << 16,
                                 1 << 16);
        impl_->range = range;
        impl_->configured = true;
    }
    impl_->context = context;
    uint8_t* targets[4] = {out, nullptr, nullptr, nullptr};
    const int targetStrides[4] = {outStride, 0, 0, 0};
    return sws_scale(context, planes, strides, 0, picture.height(), targets, targetStrides) == height;
}
