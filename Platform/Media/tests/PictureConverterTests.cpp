#include "Platform/Media/PictureConverter.h"

#include "Platform/Fake/FlatPicture.h"
#include "Platform/Fake/GuardedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace {

// A BGRA destination laid out for the scaler, ending right before a page without access.
struct Target {
    Target(int w, int h) : width(w), height(h), stride(PictureMemory::stride(w * 4)), bytes(PictureMemory::bytes(stride, h)) {
        block = GuardedMemory::allocate(bytes);
        std::memset(block.get(), 7, bytes);
    }
    bool draw(PictureConverter& converter, const DecodedPicture& picture,
              std::optional<PictureConverter::Range> range = std::nullopt) {
        return converter.convert(picture, width, height, block.get(), stride, bytes, range);
    }
    const uint8_t* pixel(int x, int y) const { return block.get() + size_t(y) * stride + size_t(x) * 4; }

    int width, height, stride;
    size_t bytes;
    PictureMemory::Block block;
};

TEST(PictureConverterTests, ConvertsEveryLayoutToScaledBgra) {
    struct Case {
        const char* name;
        std::string chroma;
        uint8_t y, u, v;
        std::optional<PictureConverter::Range> range;  // forced; none = the picture's own
        int b, g, r;  // expected, within a small rounding margin
        DecodedPicture::Range pictureRange = DecodedPicture::Range::full;
        DecodedPicture::Matrix pictureMatrix = DecodedPicture::Matrix::bt709;
    };
    using R = DecodedPicture::Range;
    const Case cases[] = {
        {"white 4:2:0 full range", "4:2:0", 255, 128, 128, R::full, 255, 255, 255},
        {"black 4:4:4 full range", "4:4:4", 0, 128, 128, R::full, 0, 0, 0},
        {"video-range white", "4:2:2", 235, 128, 128, R::video, 255, 255, 255},
        {"BT.709 red, full range", "4:4:4", 54, 99, 255, R::full, 0, 0, 255},
        {"video-range black, as the picture says", "4:2:0", 16, 128, 128, std::nullopt, 0, 0, 0, R::video},
        {"video-range white, as the picture says", "4:2:0", 235, 128, 128, std::nullopt, 255, 255, 255, R::video},
        {"a forced range wins over the picture's", "4:2:0", 235, 128, 128, R::full, 235, 235, 235, R::video},
        {"BT.601 red, as the picture says", "4:4:4", 76, 85, 255, std::nullopt, 0, 0, 255, R::full,
         DecodedPicture::Matrix::bt601},
    };
    PictureConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlatPicture picture(64, 36, c.chroma, c.y, c.u, c.v);
        picture.range_ = c.pictureRange;
        picture.matrix_ = c.pictureMatrix;
        Target out(32, 18);
        ASSERT_TRUE(out.draw(converter, picture, c.range));
        for (const uint8_t* p : {out.pixel(0, 0), out.pixel(31, 17)}) {
            EXPECT_NEAR(p[0], c.b, 4);
            EXPECT_NEAR(p[1], c.g, 4);
            EXPECT_NEAR(p[2], c.r, 4);
            EXPECT_EQ(p[3], 255);
        }
    }
}

// The scaler's vector code writes whole blocks of pixels: into a destination of exactly the picture's
// size it writes past the end (the viewer's heap was corrupted by a 1224 × 688 window). Each target
// here ends at a guard page, so a write past it crashes the test; sources are guarded the same way.
TEST(PictureConverterTests, StaysInsideItsDestinationAtEverySize) {
    struct Case {
        int sourceWidth, sourceHeight;
        const char* chroma;
        int width, height;
    };
    const Case cases[] = {
        {1224, 688, "4:2:0", 1224, 688},  // same size: the unscaled path, 8 pixels short of a block
        {1224, 688, "4:4:4", 1224, 688},
        {1223, 687, "4:2:0", 1223, 687},  // odd sides
        {1280, 720, "4:2:0", 1224, 688},  // down
        {1224, 764, "4:2:2", 1225, 765},  // up by one, odd
        {64, 36, "4:2:0", 1918, 1079},    // far up
        {1920, 1080, "4:4:4", 3, 1},      // to almost nothing
    };
    PictureConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight) + " " + c.chroma + " -> " +
                     std::to_string(c.width) + "x" + std::to_string(c.height));
        FlatPicture picture(c.sourceWidth, c.sourceHeight, c.chroma, 255, 128, 128);
        Target out(c.width, c.height);
        // More than once: the scaler keeps its context (and threads) between pictures of one size.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(out.draw(converter, picture));
        const uint8_t* last = out.pixel(c.width - 1, c.height - 1);
        EXPECT_GT(last[0], 250);
        EXPECT_EQ(last[3], 255);
    }
}

TEST(PictureConverterTests, RefusesWhatItCannotDraw) {
    PictureConverter converter;
    Target out(16, 16);
    FlatPicture unknown(16, 16, "4:1:1", 0, 0, 0);
    EXPECT_FALSE(out.draw(converter, unknown));
    FlatPicture ok(16, 16, "4:2:0", 0, 128, 128);
    uint8_t* data = out.block.get();
    EXPECT_FALSE(converter.convert(ok, 0, 16, data, out.stride, out.bytes));
    EXPECT_FALSE(converter.convert(ok, 32, 16, data, out.stride, out.bytes));  // a row does not fit its stride
    // Destinations the scaler would overrun: exactly the picture's size, rows not 64 bytes apart, or
    // not starting on a 64-byte boundary.
    EXPECT_FALSE(converter.convert(ok, 16, 16, data, out.stride, size_t(out.stride) * 16));
    EXPECT_FALSE(converter.convert(ok, 15, 16, data, 60, out.bytes));
    EXPECT_FALSE(converter.convert(ok, 8, 8, data + 4, out.stride, out.bytes - 4));
    EXPECT_EQ(data[0], 7);
}

}  // namespace
