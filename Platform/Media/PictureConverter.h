#pragma once
// Turns a decoded picture (planar YUV 4:2:0, 4:2:2 or 4:4:4) into 32-bit BGRA rows at the size it is
// drawn, scaling in the same pass, for views that paint with the CPU. Range and matrix are the ones
// the picture carries (full-range BT.709 when its stream declares none); a caller may force the range.
//
// Not thread-safe: one converter per thread (the viewer's render queue owns one). Keeps its scaler
// between calls while the source and target sizes stay the same.

#include "Platform/Media/HevcDecoder.h"
#include "Platform/Media/PictureMemory.h"

#include <cstdint>
#include <memory>
#include <optional>

class PictureConverter {
public:
    using Range = DecodedPicture::Range;

    PictureConverter();
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // Writes `width` × `height` BGRA pixels (alpha 255) to `out`, rows `outStride` bytes apart; `out`
    // holds `outBytes` bytes laid out as PictureMemory says (the scaler writes past the last pixel).
    // False, with `out` untouched, for an unknown chroma layout, a picture without planes, a size that
    // is not positive or a destination without that room. `range` overrides the picture's own range.
    [[nodiscard]] bool convert(const DecodedPicture& picture, int width, int height, uint8_t* out, int outStride,
                               size_t outBytes, std::optional<Range> range = std::nullopt);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
