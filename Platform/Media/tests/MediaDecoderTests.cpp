// The viewer's decoders against the host's own encoders: real HEVC and audio streams round-trip.

#include "Platform/Media/AudioDecoder.h"
#include "Platform/Media/HevcDecoder.h"
#include "Platform/Media/HevcEncoder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

PixelBufferPtr flat(int w, int h, uint8_t grey) {
    uint8_t* p = nullptr;
    auto buffer = PixelBuffer::allocate(w, h, &p);
    for (int i = 0; i < w * h; ++i) {
        p[i * 4] = p[i * 4 + 1] = p[i * 4 + 2] = grey;
        p[i * 4 + 3] = 255;
    }
    return buffer;
}

struct Stream {
    std::vector<Bytes> parameterSets;
    std::vector<HevcEncodedSample> samples;
};

Stream encode(bool main444, int frames) {
    int32_t status = 0;
    auto e = HevcEncoder::create({64, 64, true, 2}, &status);
    EXPECT_TRUE(e->setProfile(main444 ? HevcProfile::main444 : HevcProfile::main));
    EXPECT_TRUE(e->setAverageBitRate(2'000'000));
    EXPECT_EQ(e->prepare(), 0);
    Stream s;
    for (int i = 0; i < frames; ++i) {
        e->encode(flat(64, 64, uint8_t(40 + i * 30)), i / 30.0, false, [&](int32_t, const HevcEncodedSample* sample) {
            if (sample) s.samples.push_back(*sample);
        });
    }
    s.parameterSets = s.samples.front().format->parameterSets;
    return s;
}

}  // namespace

TEST(HevcDecoderTest, DecodesTheHostStreamAndReadsItsChroma) {
    for (bool main444 : {false, true}) {
        SCOPED_TRACE(main444 ? "4:4:4" : "4:2:0");
        const Stream s = encode(main444, 4);
        ASSERT_EQ(s.parameterSets.size(), 3u);
        auto decoder = HevcDecoder::create(s.parameterSets[0], s.parameterSets[1], s.parameterSets[2]);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->chromaLabel(), main444 ? "4:4:4" : "4:2:0");
        int pictures = 0;
        for (const auto& sample : s.samples) {
            DecodedPicturePtr picture;
            // Low delay: every access unit comes out as its own picture at once.
            ASSERT_EQ(decoder->decode(sample.data, sample.pts, &picture), VideoDecoder::Result::picture);
            EXPECT_EQ(picture->width(), 64);
            EXPECT_EQ(picture->chroma(), main444 ? "4:4:4" : "4:2:0");
            ++pictures;
            // The flat grey frame comes back close to its luma.
            const int expected = 40 + (pictures - 1) * 30;
            EXPECT_NEAR(picture->plane(0)[picture->stride(0) * 32 + 32], expected, 24);
        }
        EXPECT_EQ(pictures, 4);
    }
}

TEST(HevcDecoderTest, UnusableParameterSetsAndBrokenUnits) {
    const Stream s = encode(false, 2);
    EXPECT_FALSE(HevcDecoder::create(s.parameterSets[0], s.parameterSets[1], Bytes{}));
    auto decoder = HevcDecoder::create(s.parameterSets[0], s.parameterSets[1], s.parameterSets[2]);
    DecodedPicturePtr picture;
    // A length that runs past the unit is refused before it reaches the decoder.
    EXPECT_EQ(decoder->decode(Bytes{0, 0, 0, 9, 0x26, 0x01}, 0, &picture), VideoDecoder::Result::failed);
    decoder->flush();
    EXPECT_EQ(decoder->decode(s.samples[0].data, 0, &picture), VideoDecoder::Result::picture);
    EXPECT_FALSE(HevcDecoder::hardwareDecodes444());  // no VAAPI device in the test environment
}

TEST(AudioDecoderTest, OpusAndAacRoundTripAt48kStereo) {
    for (auto format : {AudioCodecFormat::opus, AudioCodecFormat::aacLc}) {
        SCOPED_TRACE(int(format));
        auto encoder = AudioCodec::makeEncoder(format, PcmFormat{});
        ASSERT_TRUE(encoder);
        auto decoder = AudioDecoding::makeDecoder(format, encoder->magicCookie());
        ASSERT_TRUE(decoder);
        std::vector<float> tone(size_t(4800 * 2));
        for (size_t i = 0; i < tone.size() / 2; ++i) {
            tone[i * 2] = tone[i * 2 + 1] = 0.5f * float(std::sin(2 * M_PI * 1000 * double(i) / 48000));
        }
        int decodedFrames = 0;
        double energy = 0;
        for (int round = 0; round < 4; ++round) {
            ASSERT_TRUE(encoder->push(reinterpret_cast<const uint8_t*>(tone.data()), 4800));
            while (auto packet = encoder->pullPacket()) {
                std::vector<float> pcm;
                const int frames = decoder->decode(*packet, &pcm);
                decodedFrames += frames;
                ASSERT_EQ(pcm.size(), size_t(frames) * 2);
                for (float v : pcm) energy += double(v) * double(v);
            }
        }
        EXPECT_GT(decodedFrames, 9600);
        EXPECT_GT(energy / double(decodedFrames * 2), 0.05);  // the tone, not silence
        std::vector<float> pcm;
        EXPECT_EQ(decoder->decode(Bytes{}, &pcm), 0);
    }
    EXPECT_TRUE(AudioDecoding::makeDecoder(AudioCodecFormat::aacEld, std::nullopt));
}
