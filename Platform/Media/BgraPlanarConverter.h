#pragma once
// Turns captured BGRA pictures into the full-range BT.709 planar YUV the encoder takes, at the same
// size: 4:2:0 with each chroma sample the mean of the 2×2 pixels it stands for (the same result as an
// area-averaging scaler at exactly half size, so coloured edges on even boundaries survive), or 4:4:4.
// The rows are split into bands converted at once on the converter's own worker threads, which idle
// between pictures; this is the first step of every encoded frame, so it has to be cheap.
//
// Owned by one encoder and called from its encode queue only (one picture at a time). Pictures of
// twice the size are halved here first; other sizes, and odd 4:2:0 sizes, go through the encoder's
// general scaler instead.

#include <cstdint>
#include <memory>

class BgraPlanarConverter {
public:
    enum class Chroma { yuv420, yuv444 };

    // `threads` includes the calling thread; values below 1 count as 1.
    explicit BgraPlanarConverter(int threads);
    ~BgraPlanarConverter();
    BgraPlanarConverter(const BgraPlanarConverter&) = delete;
    BgraPlanarConverter& operator=(const BgraPlanarConverter&) = delete;

    // Whether a picture of this size can be converted here (4:2:0 needs even sides).
    static bool handles(int width, int height, Chroma chroma);

    // Converts `width` × `height` pixels at `source` (rows `sourceStride` bytes apart) into the Y, Cb
    // and Cr planes. The caller checked `handles`.
    void convert(const uint8_t* source, int sourceStride, int width, int height, Chroma chroma,
                 uint8_t* const planes[3], const int strides[3]);

    // Halves a BGRA picture each way: each of the `width` × `height` pixels written to `target` (rows
    // `targetStride` bytes apart) is the rounded mean of the 2×2 source pixels it stands for. A picture
    // at half size then costs a quarter to encode, where the general scaler would cost more than the
    // encoder saves.
    void halve(const uint8_t* source, int sourceStride, int width, int height, uint8_t* target, int targetStride);

private:
    struct Workers;
    std::unique_ptr<Workers> workers_;
};
