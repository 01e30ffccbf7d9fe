#pragma once
// Turns a decoded picture (planar YUV 4:2:0, 4:2:2 or 4:4:4) into 32-bit BGRA rows at the size it is
// drawn, scaling in the same pass, for views that paint with the CPU. The colour matrix is BT.709 and
// the range full unless told otherwise, as the agent's own streams declare.
//
// Not thread-safe: one converter per thread (the viewer's render queue owns one). Keeps its scaler
// between calls while the source and target sizes stay the same.

#include "Platform/Media/HevcDecoder.h"

#include <cstdint>
#include <memory>

class PictureConverter {
public:
    enum class Range { full, video };

    PictureConverter();
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // Writes `width` × `height` BGRA pixels (alpha 255) to `out`, rows `outStride` bytes apart.
    // False, with `out` untouched, for an unknown chroma layout, a picture without planes or a size
    // that is not positive.
    [[nodiscard]] bool convert(const DecodedPicture& picture, int width, int height, uint8_t* out, int outStride,
                               Range range = Range::full);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
