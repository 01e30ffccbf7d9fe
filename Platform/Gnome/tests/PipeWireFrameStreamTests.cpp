#include "Platform/Gnome/PipeWireFrameStream.h"

#include <gtest/gtest.h>

namespace {

using Span = PipeWireFrameStream::PictureSpan;

// What the compositor says of a buffer decides what is read of it: a picture is taken only when all
// its rows lie inside the buffer's memory, whatever offset, stride and size the chunk claims.
TEST(PipeWireFrameStream, APictureIsReadOnlyWhereItsBufferHoldsIt) {
    struct Case {
        const char* name;
        uint32_t maxsize, offset;
        int32_t stride;
        int width, height;
        std::optional<Span> expected;
    };
    constexpr uint32_t exact = 64 * 4 * 32;  // 64 x 32 pixels without padding
    const Case cases[] = {
        {"rows without padding", exact, 0, 256, 64, 32, Span{0, 256}},
        {"stride 0 means unpadded rows", exact, 0, 0, 64, 32, Span{0, 256}},
        {"padded rows", 320 * 32, 0, 320, 64, 32, Span{0, 320}},
        {"an offset that leaves room", exact + 4096, 4096, 256, 64, 32, Span{4096, 256}},
        {"one byte short", exact - 1, 0, 256, 64, 32, std::nullopt},
        {"offset pushes the last row out", exact, 1, 256, 64, 32, std::nullopt},
        // An offset past the end would wrap maxsize - offset to almost 4 GiB in 32 bits.
        {"offset past the buffer", exact, exact + 1, 256, 64, 32, std::nullopt},
        {"offset far past the buffer", exact, 0xFFFFFF00u, 256, 64, 32, std::nullopt},
        {"offset at the very end", exact, exact, 256, 64, 32, std::nullopt},
        {"stride shorter than a row", exact, 0, 128, 64, 32, std::nullopt},
        {"negative stride", exact, 0, -256, 64, 32, std::nullopt},
        {"stride times height beyond 32 bits", 0xFFFFFFFFu, 0, 0x40000000, 64, 32, std::nullopt},
        {"no picture size yet", exact, 0, 256, 0, 32, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PipeWireFrameStream::pictureSpan(c.maxsize, c.offset, c.stride, c.width, c.height), c.expected);
    }
}

}  // namespace
