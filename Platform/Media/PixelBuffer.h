#pragma once
// One captured screen image: 8-bit BGRA rows as the X server delivers them. Shared read-only by the
// capture path, the idle re-send and the encoder's colour conversion, so a re-send never copies it.
//
// `width` × `height` is the picture the stream was configured to deliver (what the encoder is sized
// for); the pixels themselves may be larger (the display's native size when the stream is limited to a
// long edge) and are scaled during the colour conversion, in the same pass.

#include "Platform/Media/PictureMemory.h"

#include <cstdint>
#include <memory>

struct PixelBuffer {
    int width = 0;   // delivered picture size
    int height = 0;
    int sourceWidth = 0;  // the pixels held in `data`
    int sourceHeight = 0;
    int stride = 0;       // bytes per row of `data`
    const uint8_t* data = nullptr;
    std::shared_ptr<const void> storage;  // keeps `data` alive (heap block or a shared-memory segment)

    // A heap-backed image of the given size, zero-filled, laid out for the scaler (PictureMemory);
    // `pixels` lets the caller fill it, rows `stride` bytes apart. None when out of memory.
    static std::shared_ptr<PixelBuffer> allocate(int width, int height, uint8_t** pixels) {
        auto buffer = std::make_shared<PixelBuffer>();
        const int stride = PictureMemory::stride(width * 4);
        PictureMemory::Block block = PictureMemory::allocate(PictureMemory::bytes(stride, height));
        if (!block) return nullptr;
        buffer->width = buffer->sourceWidth = width;
        buffer->height = buffer->sourceHeight = height;
        buffer->stride = stride;
        buffer->data = block.get();
        if (pixels) *pixels = block.get();
        buffer->storage = std::shared_ptr<const void>(block, block.get());
        return buffer;
    }
};

using PixelBufferPtr = std::shared_ptr<const PixelBuffer>;
