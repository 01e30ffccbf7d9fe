#pragma once
// Copies of a screen-cast stream's pictures (its buffers go back to the compositor once read), made
// into images nobody holds any more where there is one: a stream at 60 pictures a second would
// otherwise allocate megabytes for each. An image counts as held while anyone keeps it or a view of
// its pixels. Used on one thread (the stream's PipeWire thread).

#include "Platform/Gnome/PipeWireFrameStream.h"
#include "Platform/Media/PixelBuffer.h"

#include <memory>
#include <vector>

class PicturePool {
public:
    // The picture's pixels in an image of its size; none when out of memory.
    std::shared_ptr<PixelBuffer> copy(const PipeWireFrameStream::Picture& picture);
    // The time from the compositor's recording of `picture` (when it says; else from `copyStarted`)
    // until now: its way through PipeWire and our copy.
    static double readingSeconds(const PipeWireFrameStream::Picture& picture, double copyStarted);

private:
    std::shared_ptr<PixelBuffer> freeImage(int width, int height, uint8_t** pixels);
    std::vector<std::shared_ptr<PixelBuffer>> images_;
};
