#pragma once
// For the end-to-end tests: a video surface that keeps the newest decoded picture, and the mean colour
// of a small block of such a picture.

#include "CorvexAgent/Viewer/VideoSurface.h"

#include <mutex>

// The window's video view for the test: keeps the newest picture.
class SinkSurface final : public VideoSurface {
public:
    void show(DecodedPicturePtr picture) override {
        std::lock_guard lock(mutex_);
        latest_ = std::move(picture);
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        latest_.reset();
    }
    DecodedPicturePtr latest() const {
        std::lock_guard lock(mutex_);
        return latest_;
    }

private:
    mutable std::mutex mutex_;
    DecodedPicturePtr latest_;
};

struct Yuv {
    int y, u, v;
};

// The mean of an 8x8 block around a fractional point of the picture (8-bit planes).
inline Yuv sample(const DecodedPicture& picture, double fx, double fy) {
    const int cx = int(fx * picture.width()), cy = int(fy * picture.height());
    const bool chroma444 = picture.chroma() == "4:4:4";
    const int sx = chroma444 ? 1 : 2;
    const int sy = picture.chroma() == "4:2:0" ? 2 : 1;
    long y = 0, u = 0, v = 0;
    for (int dy = -4; dy < 4; ++dy) {
        for (int dx = -4; dx < 4; ++dx) {
            const int px = cx + dx, py = cy + dy;
            y += picture.plane(0)[py * picture.stride(0) + px];
            u += picture.plane(1)[(py / sy) * picture.stride(1) + px / sx];
            v += picture.plane(2)[(py / sy) * picture.stride(2) + px / sx];
        }
    }
    return {int(y / 64), int(u / 64), int(v / 64)};
}

// Colour checks that hold for either matrix and range: red by Cr, blue by Cb.
inline bool isRed(const Yuv& c) { return c.v > 200 && c.u < 128; }
inline bool isBlue(const Yuv& c) { return c.u > 200 && c.v < 140; }
