#include "Platform/Media/PictureConverter.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// A flat-coloured planar picture.
class FlatPicture final : public DecodedPicture {
public:
    FlatPicture(int w, int h, std::string chroma, uint8_t y, uint8_t u, uint8_t v) : w_(w), h_(h), chroma_(chroma) {
        const int cw = chroma == "4:4:4" ? w : (w + 1) / 2;
        const int ch = chroma == "4:2:0" ? (h + 1) / 2 : h;
        strides_[0] = w;
        strides_[1] = strides_[2] = cw;
        planes_[0].assign(size_t(w * h), y);
        planes_[1].assign(size_t(cw * ch), u);
        planes_[2].assign(size_t(cw * ch), v);
    }
    int width() const override { return w_; }
    int height() const override { return h_; }
    std::string chroma() const override { return chroma_; }
    const uint8_t* plane(int i) const override { return planes_[i].data(); }
    int stride(int i) const override { return strides_[i]; }
    double pts() const override { return 0; }
    Range range() const override { return range_; }
    Matrix matrix() const override { return matrix_; }

    Range range_ = Range::full;
    Matrix matrix_ = Matrix::bt709;

private:
    int w_, h_;
    std::string chroma_;
    std::vector<uint8_t> planes_[3];
    int strides_[3] = {};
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
        std::vector<uint8_t> out(32 * 18 * 4, 7);
        ASSERT_TRUE(converter.convert(picture, 32, 18, out.data(), 32 * 4, c.range));
        for (size_t i : {size_t(0), out.size() - 4}) {
            EXPECT_NEAR(out[i], c.b, 4);
            EXPECT_NEAR(out[i + 1], c.g, 4);
            EXPECT_NEAR(out[i + 2], c.r, 4);
            EXPECT_EQ(out[i + 3], 255);
        }
    }
}

TEST(PictureConverterTests, RefusesWhatItCannotDraw) {
    PictureConverter converter;
    std::vector<uint8_t> out(16 * 16 * 4, 7);
    FlatPicture unknown(16, 16, "4:1:1", 0, 0, 0);
    EXPECT_FALSE(converter.convert(unknown, 16, 16, out.data(), 64));
    FlatPicture ok(16, 16, "4:2:0", 0, 128, 128);
    EXPECT_FALSE(converter.convert(ok, 0, 16, out.data(), 64));
    EXPECT_FALSE(converter.convert(ok, 16, 16, out.data(), 32));  // a row does not fit its stride
    EXPECT_EQ(out[0], 7);
}

}  // namespace
