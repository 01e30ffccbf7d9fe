#pragma once
// A decoded picture of one flat colour for tests of whatever draws pictures: planar 4:2:0, 4:2:2 or
// 4:4:4, its planes laid out as the decoder's are (PictureMemory) in guarded memory, so a scaler that
// reads past them faults in the test.

#include "Platform/Media/HevcDecoder.h"
#include "Platform/Media/PictureMemory.h"

#include <string>

class FlatPicture final : public DecodedPicture {
public:
    FlatPicture(int width, int height, std::string chroma, uint8_t y, uint8_t u, uint8_t v);

    int width() const override { return width_; }
    int height() const override { return height_; }
    std::string chroma() const override { return chroma_; }
    const uint8_t* plane(int i) const override { return i >= 0 && i < 3 ? planes_[i].get() : nullptr; }
    int stride(int i) const override { return i >= 0 && i < 3 ? strides_[i] : 0; }
    double pts() const override { return 0; }
    Range range() const override { return range_; }
    Matrix matrix() const override { return matrix_; }

    Range range_ = Range::full;
    Matrix matrix_ = Matrix::bt709;

private:
    int width_, height_;
    std::string chroma_;
    PictureMemory::Block planes_[3];
    int strides_[3] = {};
};
