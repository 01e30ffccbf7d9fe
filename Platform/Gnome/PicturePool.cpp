#include "Platform/Gnome/PicturePool.h"

#include "Platform/Core/Uptime.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kPoolSize = 8;  // a consumer's queue depth and then some

}  // namespace

std::shared_ptr<PixelBuffer> PicturePool::copy(const PipeWireFrameStream::Picture& picture) {
    uint8_t* pixels = nullptr;
    std::shared_ptr<PixelBuffer> image = freeImage(picture.width, picture.height, &pixels);
    if (!image) return nullptr;
    const size_t rowBytes = static_cast<size_t>(picture.width) * 4;
    for (int row = 0; row < picture.height; ++row) {
        std::memcpy(pixels + static_cast<size_t>(row) * image->stride,
                    picture.data + static_cast<size_t>(row) * picture.stride, rowBytes);
    }
    image->width = picture.width;
    image->height = picture.height;
    return image;
}

std::shared_ptr<PixelBuffer> PicturePool::freeImage(int width, int height, uint8_t** pixels) {
    for (auto& image : images_) {
        if (image.use_count() == 1 && image->storage.use_count() == 1 && image->sourceWidth == width &&
            image->sourceHeight == height) {
            *pixels = const_cast<uint8_t*>(image->data);
            return image;
        }
    }
    std::shared_ptr<PixelBuffer> image = PixelBuffer::allocate(width, height, pixels);
    if (!image) return nullptr;
    images_.erase(std::remove_if(images_.begin(), images_.end(),
                                 [&](const auto& old) { return old->sourceWidth != width || old->sourceHeight != height; }),
                  images_.end());
    if (images_.size() < kPoolSize) images_.push_back(image);
    return image;
}

double PicturePool::readingSeconds(const PipeWireFrameStream::Picture& picture, double copyStarted) {
    const double now = Uptime::now();
    const double recorded = picture.recorded;
    return recorded > 0 && recorded <= copyStarted && copyStarted - recorded < 1 ? now - recorded : now - copyStarted;
}
