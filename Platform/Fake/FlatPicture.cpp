#include "Platform/Fake/FlatPicture.h"

#include "Platform/Fake/GuardedMemory.h"

#include <cstring>

FlatPicture::FlatPicture(int width, int height, std::string chroma, uint8_t y, uint8_t u, uint8_t v)
    : width_(width), height_(height), chroma_(std::move(chroma)) {
    const int chromaWidth = chroma_ == "4:4:4" ? width : (width + 1) / 2;
    const int chromaHeight = chroma_ == "4:2:0" ? (height + 1) / 2 : height;
    const uint8_t values[3] = {y, u, v};
    for (int i = 0; i < 3; ++i) {
        const int w = i == 0 ? width : chromaWidth;
        const int h = i == 0 ? height : chromaHeight;
        strides_[i] = PictureMemory::stride(w);
        const size_t bytes = PictureMemory::bytes(strides_[i], h);
        planes_[i] = GuardedMemory::allocate(bytes);
        if (planes_[i]) std::memset(planes_[i].get(), values[i], bytes);
    }
}
