// The viewer's decoders against the host's own encoders: real HEVC and audio streams round-trip.

#include "Platform/Fake/GuardedMemory.h"
#include "Platform/Fake/ResidentMemory.h"
#include "Platform/Media/AudioDecoder.h"
#include "Platform/Media/HevcDecoder.h"
#include "Platform/Media/HevcEncoder.h"
#include "Platform/Media/HevcSequenceParameterSet.h"
#include "Platform/Media/PictureBufferPool.h"
#include "Platform/Media/tests/FlatStream.h"

#include <gtest/gtest.h>
#include <x265.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using FlatStream::encode;
using FlatStream::Stream;

// One flat 4:2:0 picture from an encoder that declares video range and the BT.601 matrix in its
// VUI, as a stream from another encoder may: the parameter sets and the access unit.
Stream encodeVideoRangeBt601() {
    Stream s;
    x265_param* p = x265_param_alloc();
    if (!p || x265_param_default_preset(p, "ultrafast", "zerolatency") < 0) {
        x265_param_free(p);
        return s;
    }
    p->sourceWidth = p->sourceHeight = 64;
    p->fpsNum = 30;
    p->fpsDenom = 1;
    p->internalCsp = X265_CSP_I420;
    p->bRepeatHeaders = 0;
    p->bAnnexB = 0;
    p->logLevel = X265_LOG_NONE;
    p->frameNumThreads = 1;
    p->vui.bEnableVideoSignalTypePresentFlag = 1;
    p->vui.videoFormat = 5;
    p->vui.bEnableVideoFullRangeFlag = 0;
    p->vui.bEnableColorDescriptionPresentFlag = 1;
    p->vui.colorPrimaries = 6;  // SMPTE 170M
    p->vui.transferCharacteristics = 6;
    p->vui.matrixCoeffs = 6;
    x265_encoder* encoder = x265_encoder_open(p);
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (encoder && x265_encoder_headers(encoder, &nals, &count) >= 0) {
        for (uint32_t i = 0; i < count; ++i) {
            if (nals[i].type >= 32 && nals[i].type <= 34 && nals[i].sizeBytes > 4) {
                s.parameterSets.emplace_back(nals[i].payload + 4, nals[i].payload + nals[i].sizeBytes);
            }
        }
        std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(64 * 64, 126), std::vector<uint8_t>(32 * 32, 128),
                                          std::vector<uint8_t>(32 * 32, 128)};
        x265_picture* picture = x265_picture_alloc();
        x265_picture_init(p, picture);
        for (int i = 0; i < 3; ++i) {
            picture->planes[i] = planes[i].data();
            picture->stride[i] = i == 0 ? 64 : 32;
        }
        picture->bitDepth = 8;
        picture->colorSpace = X265_CSP_I420;
        if (x265_encoder_encode(encoder, &nals, &count, picture, nullptr) > 0) {
            HevcEncodedSample sample;
            for (uint32_t i = 0; i < count; ++i) {
                if (nals[i].type < 32 || nals[i].type > 34) {
                    sample.data.insert(sample.data.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
                }
            }
            s.samples.push_back(std::move(sample));
        }
        x265_picture_free(picture);
    }
    if (encoder) x265_encoder_close(encoder);
    x265_param_free(p);
    return s;
}

// The SPS of a real stream with its picture size replaced, as a hostile host would send it. Only
// streams without sub-layers (as the host's own encoder makes) are rewritten.
Bytes withPictureSize(const Bytes& sps, uint64_t width, uint64_t height) {
    std::vector<int> in;  // the payload's bits, emulation prevention removed
    int zeros = 0;
    for (size_t i = 2; i < sps.size(); ++i) {
        if (zeros >= 2 && sps[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = sps[i] == 0 ? zeros + 1 : 0;
        for (int b = 7; b >= 0; --b) in.push_back((sps[i] >> b) & 1);
    }
    size_t at = 8 + 96;  // VPS id, sub-layers (none), nesting flag, profile_tier_level
    auto readUe = [&] {
        int n = 0;
        while (in.at(at++) == 0) ++n;
        uint64_t v = 1;
        for (int i = 0; i < n; ++i) v = (v << 1) | uint64_t(in.at(at++));
        return v - 1;
    };
    std::vector<int> out(in.begin(), in.begin() + long(at));
    auto writeUe = [&](uint64_t v) {
        ++v;
        int n = 0;
        while ((v >> (n + 1)) != 0) ++n;
        for (int i = 0; i < n; ++i) out.push_back(0);
        for (int i = n; i >= 0; --i) out.push_back(int((v >> i) & 1));
    };
    writeUe(readUe());  // sps_seq_parameter_set_id
    const uint64_t chroma = readUe();
    writeUe(chroma);
    if (chroma == 3) out.push_back(in.at(at++));
    readUe();
    readUe();
    writeUe(width);
    writeUe(height);
    out.insert(out.end(), in.begin() + long(at), in.end());
    while (out.size() % 8 != 0) out.push_back(0);
    Bytes result(sps.begin(), sps.begin() + 2);
    zeros = 0;
    for (size_t i = 0; i < out.size(); i += 8) {
        uint8_t byte = 0;
        for (int b = 0; b < 8; ++b) byte = uint8_t((byte << 1) | out[i + size_t(b)]);
        if (zeros >= 2 && byte <= 3) {
            result.push_back(3);
            zeros = 0;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        result.push_back(byte);
    }
    return result;
}

Bytes lengthPrefixed(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& unit : units) {
        BigEndian::appendU32(out, uint32_t(unit.size()));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

}  // namespace

TEST(HevcDecoderTest, PicturesCarryTheRangeAndMatrixTheStreamDeclares) {
    const Stream host = encode(false, 1);
    auto decoder = HevcDecoder::create(host.parameterSets[0], host.parameterSets[1], host.parameterSets[2]);
    ASSERT_TRUE(decoder);
    DecodedPicturePtr picture;
    ASSERT_EQ(decoder->decode(host.samples[0].data, 0, &picture), VideoDecoder::Result::picture);
    EXPECT_EQ(picture->range(), DecodedPicture::Range::full);
    EXPECT_EQ(picture->matrix(), DecodedPicture::Matrix::bt709);

    const Stream other = encodeVideoRangeBt601();
    ASSERT_EQ(other.parameterSets.size(), 3u);
    ASSERT_EQ(other.samples.size(), 1u);
    decoder = HevcDecoder::create(other.parameterSets[0], other.parameterSets[1], other.parameterSets[2]);
    ASSERT_TRUE(decoder);
    ASSERT_EQ(decoder->decode(other.samples[0].data, 0, &picture), VideoDecoder::Result::picture);
    EXPECT_EQ(picture->range(), DecodedPicture::Range::video);
    EXPECT_EQ(picture->matrix(), DecodedPicture::Matrix::bt601);
}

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
    EXPECT_FALSE(decoder->isHardwareAccelerated());
}

// The viewer's decoders draw their pictures into a pool of blocks that end at a guard page (FFmpeg
// writing past a block faults here): each picture reads the same as FFmpeg's own frame of it, a
// picture the view still holds keeps its pixels while later ones are decoded, and a decoder made again
// for the same stream (a reconnect) makes no new blocks.
TEST(HevcDecoderTest, PicturesAreDecodedIntoThePoolAndADecoderMadeAgainReusesItsBlocks) {
    for (bool main444 : {false, true}) {
        SCOPED_TRACE(main444 ? "4:4:4" : "4:2:0");
        const Stream s = encode(main444, 5, 200, 98);  // rows that are no multiple of any alignment
        ASSERT_EQ(s.parameterSets.size(), 3u);
        auto pool = std::make_shared<PictureBufferPool>(GuardedMemory::allocate);
        auto own = HevcDecoder::create(s.parameterSets[0], s.parameterSets[1], s.parameterSets[2]);
        size_t made = 0;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("decoder " + std::to_string(round + 1));
            auto decoder = HevcDecoder::create(s.parameterSets[0], s.parameterSets[1], s.parameterSets[2], pool);
            ASSERT_TRUE(decoder);
            own->flush();
            DecodedPicturePtr first;
            for (size_t i = 0; i < s.samples.size(); ++i) {
                DecodedPicturePtr picture, reference;
                ASSERT_EQ(decoder->decode(s.samples[i].data, 0, &picture), VideoDecoder::Result::picture);
                ASSERT_EQ(own->decode(s.samples[i].data, 0, &reference), VideoDecoder::Result::picture);
                ASSERT_EQ(picture->width(), 200);
                ASSERT_EQ(picture->height(), 98);
                for (int plane = 0; plane < 3; ++plane) {
                    const int rows = plane > 0 && !main444 ? 49 : 98, columns = plane > 0 && !main444 ? 100 : 200;
                    for (int row = 0; row < rows; ++row) {
                        ASSERT_EQ(std::memcmp(picture->plane(plane) + row * picture->stride(plane),
                                              reference->plane(plane) + row * reference->stride(plane), columns),
                                  0)
                            << "plane " << plane << " row " << row << " of picture " << i;
                    }
                }
                if (!first) first = picture;
            }
            // The first picture (grey 40) was held while four more were decoded.
            EXPECT_NEAR(first->plane(0)[first->stride(0) * 49 + 100], 40, 24);
            if (round == 0) made = pool->madeCount();
        }
        EXPECT_GT(made, 0u);                // the pictures came from the pool
        EXPECT_EQ(pool->madeCount(), made);  // and the second decoder made none
    }
}

TEST(HevcSequenceParameterSetTest, ReadsThePictureSizeOfRealAndCraftedSets) {
    const Stream host = encode(false, 1);
    ASSERT_EQ(host.parameterSets.size(), 3u);
    const Bytes& sps = host.parameterSets[1];
    // A 3840 x 2160 4:4:4 Range Extensions set, with emulation prevention bytes in its profile.
    const Bytes rext = {0x42, 0x01, 0x01, 0x24, 0x08, 0x00, 0x00, 0x03, 0x00, 0xbe, 0x08, 0x00, 0x00, 0x03,
                        0x00, 0x00, 0x99, 0x90, 0x00, 0x3c, 0x04, 0x00, 0x43, 0x8b, 0x10, 0x2f, 0x72, 0x2c,
                        0x8a, 0x5f, 0xf9, 0x73, 0xf8, 0x9f, 0xd1};
    struct Case {
        const char* name;
        Bytes unit;
        std::optional<std::pair<int64_t, int64_t>> size;
        bool acceptable;
    };
    const Case cases[] = {
        {"host stream", sps, std::make_pair(64, 64), true},
        {"4:4:4", rext, std::make_pair(3840, 2160), true},
        {"largest accepted", withPictureSize(sps, 8192, 8192), std::make_pair(8192, 8192), true},
        {"one column too wide", withPictureSize(sps, 8200, 64), std::make_pair(8200, 64), false},
        {"16000 x 16000", withPictureSize(sps, 16000, 16000), std::make_pair(16000, 16000), false},
        {"zero", withPictureSize(sps, 0, 64), std::make_pair(0, 64), false},
        {"cut before the size", Bytes(sps.begin(), sps.begin() + 15), std::nullopt, false},
        {"a picture parameter set", host.parameterSets[2], std::nullopt, false},
        {"empty", Bytes{}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = HevcSequenceParameterSet::pictureSize(c.unit.data(), c.unit.size());
        ASSERT_EQ(size.has_value(), c.size.has_value());
        if (size) {
            EXPECT_EQ(size->width, c.size->first);
            EXPECT_EQ(size->height, c.size->second);
        }
        EXPECT_EQ(HevcSequenceParameterSet::isAcceptable(c.unit.data(), c.unit.size()), c.acceptable);
    }
    // A rewritten set that stays in bounds still decodes: the rewriting itself is sound.
    auto decoder = HevcDecoder::create(host.parameterSets[0], withPictureSize(sps, 64, 64), host.parameterSets[2]);
    ASSERT_TRUE(decoder);
    DecodedPicturePtr picture;
    ASSERT_EQ(decoder->decode(host.samples[0].data, 0, &picture), VideoDecoder::Result::picture);
    EXPECT_EQ(picture->width(), 64);
}

// A host declares pictures of 16000 x 16000 (about 384 MB each), in the configuration or within the
// stream: the unit fails as undecodable, no picture memory is taken and the process does not grow.
TEST(HevcDecoderTest, PicturesLargerThanTheLimitAreRefusedBeforeAnyMemoryIsTaken) {
    const Stream host = encode(false, 2);
    ASSERT_EQ(host.parameterSets.size(), 3u);
    const Bytes& vps = host.parameterSets[0];
    const Bytes huge = withPictureSize(host.parameterSets[1], 16000, 16000);
    const Bytes& pps = host.parameterSets[2];
    const int64_t before = ResidentMemory::kibibytes();

    auto pool = std::make_shared<PictureBufferPool>(GuardedMemory::allocate);
    auto configured = HevcDecoder::create(vps, huge, pps, pool);
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->chromaLabel(), std::nullopt);
    DecodedPicturePtr picture;
    EXPECT_EQ(configured->decode(host.samples[0].data, 0, &picture), VideoDecoder::Result::failed);
    EXPECT_EQ(configured->decode(lengthPrefixed({vps, huge, pps}), 0, &picture),
              VideoDecoder::Result::failed);

    auto inStream = HevcDecoder::create(vps, host.parameterSets[1], pps, pool);
    ASSERT_TRUE(inStream);
    Bytes unit = lengthPrefixed({vps, huge, pps});
    unit.insert(unit.end(), host.samples[0].data.begin(), host.samples[0].data.end());
    EXPECT_EQ(inStream->decode(unit, 0, &picture), VideoDecoder::Result::failed);
    // The same unit as Annex B.
    Bytes annexB;
    for (const Bytes* nal : {&vps, &huge, &pps}) {
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), nal->begin(), nal->end());
    }
    EXPECT_EQ(inStream->decode(annexB, 0, &picture), VideoDecoder::Result::failed);

    EXPECT_EQ(pool->madeCount(), 0u);
    EXPECT_EQ(picture, nullptr);
    EXPECT_LT(ResidentMemory::kibibytes() - before, 32 * 1024);
    // The stream goes on once the host sends a size the viewer decodes.
    inStream->flush();
    EXPECT_EQ(inStream->decode(host.samples[0].data, 0, &picture), VideoDecoder::Result::picture);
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
