#include "Platform/Media/BgraPlanarConverter.h"
#include "Platform/Media/PictureMemory.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

// A UI-like picture: flat panels, hard coloured edges on odd and even columns, text-like strokes and
// a noisy corner, so both flat and busy areas are compared.
std::vector<uint8_t> testPicture(int width, int height, int stride) {
    std::vector<uint8_t> bgra(PictureMemory::bytes(stride, height), 0);  // the scaler reads past the last row
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgra[static_cast<size_t>(y) * stride + x * 4];
            uint32_t rgb = ((x / 5) + (y / 3)) % 2 ? 0x3366CC : 0xEEDD22;
            if (x % 7 == 0 || y % 11 < 2) rgb = 0x202020;
            if (x > width / 2 && y > height / 2) rgb = random() & 0xFFFFFF;
            if (x == width - 1) rgb = 0xFF0000;
            p[0] = rgb & 0xFF;
            p[1] = (rgb >> 8) & 0xFF;
            p[2] = (rgb >> 16) & 0xFF;
            p[3] = 0xFF;
        }
    }
    return bgra;
}

struct Planes {
    std::vector<uint8_t> data[3];
    int strides[3] = {};
    uint8_t* pointers[3] = {};
};

Planes makePlanes(int width, int height, bool main444) {
    Planes planes;
    const int cw = main444 ? width : width / 2, ch = main444 ? height : height / 2;
    // Strides wider than the rows, as the encoder's aligned frames have, with the scaler's slack after
    // the last row (the reference is made by the scaler).
    planes.strides[0] = PictureMemory::stride(width + 32);
    planes.strides[1] = planes.strides[2] = PictureMemory::stride(cw + 16);
    planes.data[0].assign(PictureMemory::bytes(planes.strides[0], height), 0xAA);
    planes.data[1].assign(PictureMemory::bytes(planes.strides[1], ch), 0xAA);
    planes.data[2].assign(PictureMemory::bytes(planes.strides[2], ch), 0xAA);
    for (int i = 0; i < 3; ++i) planes.pointers[i] = planes.data[i].data();
    return planes;
}

// The reference: libswscale with area averaging and full-range BT.709, as the encoder's general path.
Planes reference(const std::vector<uint8_t>& bgra, int stride, int width, int height, bool main444) {
    Planes planes = makePlanes(width, height, main444);
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height,
                                     main444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P, SWS_AREA, nullptr, nullptr, nullptr);
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
    const uint8_t* source[1] = {bgra.data()};
    const int sourceStride[1] = {stride};
    sws_scale(sws, source, sourceStride, 0, height, planes.pointers, planes.strides);
    sws_freeContext(sws);
    return planes;
}

int largestDifference(const Planes& a, const Planes& b, int plane, int width, int height) {
    int largest = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int d = std::abs(a.data[plane][static_cast<size_t>(y) * a.strides[plane] + x] -
                                   b.data[plane][static_cast<size_t>(y) * b.strides[plane] + x]);
            largest = std::max(largest, d);
        }
    }
    return largest;
}

TEST(BgraPlanarConverterTests, MatchesTheAreaAveragingScalerForEveryBandSplit) {
    struct Case {
        const char* name;
        int width, height, threads;
        bool main444;
    } cases[] = {
        {"4:2:0 one thread", 64, 48, 1, false},     {"4:2:0 bands uneven", 130, 98, 3, false},
        {"4:2:0 more bands than rows", 16, 4, 8, false}, {"4:4:4 odd size", 67, 33, 4, true},
        {"4:4:4 one row", 20, 1, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int stride = c.width * 4 + 12;
        const auto bgra = testPicture(c.width, c.height, stride);
        const auto chroma = c.main444 ? BgraPlanarConverter::Chroma::yuv444 : BgraPlanarConverter::Chroma::yuv420;
        ASSERT_TRUE(BgraPlanarConverter::handles(c.width, c.height, chroma));
        BgraPlanarConverter converter(c.threads);
        Planes ours = makePlanes(c.width, c.height, c.main444);
        converter.convert(bgra.data(), stride, c.width, c.height, chroma, ours.pointers, ours.strides);
        const Planes theirs = reference(bgra, stride, c.width, c.height, c.main444);
        const int cw = c.main444 ? c.width : c.width / 2, ch = c.main444 ? c.height : c.height / 2;
        EXPECT_LE(largestDifference(ours, theirs, 0, c.width, c.height), 1);
        EXPECT_LE(largestDifference(ours, theirs, 1, cw, ch), 2);
        EXPECT_LE(largestDifference(ours, theirs, 2, cw, ch), 2);
        // Nothing written past the rows (the padding keeps its fill).
        EXPECT_EQ(ours.data[0][static_cast<size_t>(c.width)], 0xAA);
        // The same converter again gives the same picture (workers reused).
        Planes again = makePlanes(c.width, c.height, c.main444);
        converter.convert(bgra.data(), stride, c.width, c.height, chroma, again.pointers, again.strides);
        EXPECT_EQ(again.data[0], ours.data[0]);
        EXPECT_EQ(again.data[1], ours.data[1]);
    }
}

TEST(BgraPlanarConverterTests, ExtremesStayInRange) {
    // Pure blue and pure red give the chroma extremes, which must clamp to 255 instead of wrapping.
    struct Case {
        const char* name;
        uint8_t b, g, r;
        int y, cb, cr;
    } cases[] = {
        {"black", 0, 0, 0, 0, 128, 128}, {"white", 255, 255, 255, 255, 128, 128},
        {"blue", 255, 0, 0, 18, 255, 116}, {"red", 0, 0, 255, 54, 99, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bgra;
        for (int i = 0; i < 4; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 255});
        for (bool main444 : {false, true}) {
            BgraPlanarConverter converter(2);
            Planes planes = makePlanes(2, 2, main444);
            converter.convert(bgra.data(), 8, 2, 2,
                              main444 ? BgraPlanarConverter::Chroma::yuv444 : BgraPlanarConverter::Chroma::yuv420,
                              planes.pointers, planes.strides);
            EXPECT_EQ(planes.data[0][0], c.y);
            EXPECT_EQ(planes.data[1][0], c.cb);
            EXPECT_EQ(planes.data[2][0], c.cr);
        }
    }
}

TEST(BgraPlanarConverterTests, OddSidesAreLeftToTheGeneralScalerIn420) {
    EXPECT_FALSE(BgraPlanarConverter::handles(65, 48, BgraPlanarConverter::Chroma::yuv420));
    EXPECT_FALSE(BgraPlanarConverter::handles(64, 47, BgraPlanarConverter::Chroma::yuv420));
    EXPECT_TRUE(BgraPlanarConverter::handles(65, 47, BgraPlanarConverter::Chroma::yuv444));
    EXPECT_FALSE(BgraPlanarConverter::handles(0, 2, BgraPlanarConverter::Chroma::yuv444));
}

}  // namespace

TEST(BgraPlanarConverterTests, HalvingGivesEachPixelTheRoundedMeanOfItsFourSourcePixels) {
    // A 6×4 source whose 2×2 blocks hold four different values per channel (the alpha too), for one
    // band and for as many bands as rows.
    constexpr int kW = 3, kH = 2;
    std::vector<uint8_t> source(size_t(2 * kW) * 4 * (2 * kH) + 8);  // rows 6 pixels + 2 bytes apart
    const int sourceStride = 2 * kW * 4 + 2;
    source.resize(size_t(sourceStride) * 2 * kH);
    for (int y = 0; y < 2 * kH; ++y) {
        for (int x = 0; x < 2 * kW; ++x) {
            for (int c = 0; c < 4; ++c) source[size_t(y * sourceStride + x * 4 + c)] = uint8_t(y * 61 + x * 17 + c * 40 + 1);
        }
    }
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        BgraPlanarConverter converter(threads);
        const int stride = kW * 4 + 4;
        std::vector<uint8_t> target(size_t(stride) * kH, 0xEE);
        converter.halve(source.data(), sourceStride, kW, kH, target.data(), stride);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                for (int c = 0; c < 4; ++c) {
                    auto at = [&](int sx, int sy) { return int(source[size_t(sy * sourceStride + sx * 4 + c)]); };
                    const int sum = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1);
                    EXPECT_EQ(int(target[size_t(y * stride + x * 4 + c)]), (sum + 2) / 4) << x << "," << y << " channel " << c;
                }
            }
            EXPECT_EQ(target[size_t(y * stride + kW * 4)], 0xEE) << "nothing written past the row";
        }
    }
}
