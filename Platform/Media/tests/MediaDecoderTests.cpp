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

// One flat picture straight from x265, in a layout of the caller's choice (the host's own encoder
// makes 8-bit 4:2:0 and 4:4:4 only): `bitDepth` 8 or 10, `csp` an X265_CSP_* value, and with
// `videoRangeBt601` a VUI that declares video range and the BT.601 matrix, as another encoder may.
// The parameter sets and the access unit; none when this x265 lacks the depth.
Stream encodeWithX265(int bitDepth, int csp, bool videoRangeBt601) {
    Stream s;
    const x265_api* api = x265_api_get(bitDepth);
    if (!api) return s;
    x265_param* p = api->param_alloc();
    if (!p || api->param_default_preset(p, "ultrafast", "zerolatency") < 0) {
        api->param_free(p);
        return s;
    }
    p->sourceWidth = p->sourceHeight = 64;
    p->fpsNum = 30;
    p->fpsDenom = 1;
    p->internalCsp = csp;
    p->bRepeatHeaders = 0;
    p->bAnnexB = 0;
    p->logLevel = X265_LOG_NONE;
    p->frameNumThreads = 1;
    p->bEnableSAO = 1;  // x265 3.5 frees its loop-filter buffers only after a picture that used SAO
    p->selectiveSAO = 1;
    if (videoRangeBt601) {
        p->vui.bEnableVideoSignalTypePresentFlag = 1;
        p->vui.videoFormat = 5;
        p->vui.bEnableVideoFullRangeFlag = 0;
        p->vui.bEnableColorDescriptionPresentFlag = 1;
        p->vui.colorPrimaries = 6;  // SMPTE 170M
        p->vui.transferCharacteristics = 6;
        p->vui.matrixCoeffs = 6;
    }
    x265_encoder* encoder = api->encoder_open(p);
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (encoder && api->encoder_headers(encoder, &nals, &count) >= 0) {
        for (uint32_t i = 0; i < count; ++i) {
            if (nals[i].type >= 32 && nals[i].type <= 34 && nals[i].sizeBytes > 4) {
                s.parameterSets.emplace_back(nals[i].payload + 4, nals[i].payload + nals[i].sizeBytes);
            }
        }
        // Samples of bitDepth bits in bytes (8) or 16-bit words (10), grey in every layout.
        const int bytesPerSample = bitDepth > 8 ? 2 : 1;
        const int chromaW = csp == X265_CSP_I444 ? 64 : 32, chromaH = csp == X265_CSP_I420 ? 32 : 64;
        std::vector<uint8_t> planes[3];
        const int widths[3] = {64, chromaW, chromaW}, heights[3] = {64, chromaH, chromaH};
        for (int i = 0; i < 3; ++i) {
            const int value = (i == 0 ? 126 : 128) << (bitDepth - 8);
            planes[i].resize(size_t(widths[i] * heights[i] * bytesPerSample));
            for (size_t at = 0; at < planes[i].size(); at += size_t(bytesPerSample)) {
                planes[i][at] = uint8_t(value & 0xff);
                if (bytesPerSample == 2) planes[i][at + 1] = uint8_t(value >> 8);
            }
        }
        x265_picture* picture = api->picture_alloc();
        api->picture_init(p, picture);
        for (int i = 0; i < (csp == X265_CSP_I400 ? 1 : 3); ++i) {
            picture->planes[i] = planes[i].data();
            picture->stride[i] = widths[i] * bytesPerSample;
        }
        picture->bitDepth = bitDepth;
        picture->colorSpace = csp;
        if (api->encoder_encode(encoder, &nals, &count, picture, nullptr) > 0) {
            HevcEncodedSample sample;
            for (uint32_t i = 0; i < count; ++i) {
                if (nals[i].type < 32 || nals[i].type > 34) {
                    sample.data.insert(sample.data.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
                }
            }
            s.samples.push_back(std::move(sample));
        }
        api->picture_free(picture);
    }
    if (encoder) api->encoder_close(encoder);
    api->param_free(p);
    return s;
}

Stream encodeVideoRangeBt601() { return encodeWithX265(8, X265_CSP_I420, true); }

// What a rewritten SPS declares in place of a real stream's own: unset fields keep the stream's.
struct SpsFields {
    std::optional<uint64_t> width, height, chroma, bitDepth;
    std::optional<int> separatePlanes;  // written only where chroma is 3
};

// The SPS of a real stream with its picture size, chroma format or bit depths replaced, as a hostile
// host would send it (the slices that follow still say what they said). Only streams without
// sub-layers (as the host's own encoder makes) are rewritten.
Bytes rewritten(const Bytes& sps, const SpsFields& fields) {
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
    const int separate = chroma == 3 ? in.at(at++) : 0;
    const uint64_t newChroma = fields.chroma.value_or(chroma);
    writeUe(newChroma);
    if (newChroma == 3) out.push_back(fields.separatePlanes.value_or(separate));
    const uint64_t width = readUe(), height = readUe();
    writeUe(fields.width.value_or(width));
    writeUe(fields.height.value_or(height));
    const int window = in.at(at++);
    out.push_back(window);
    for (int i = 0; i < (window ? 4 : 0); ++i) writeUe(readUe());
    const uint64_t luma = readUe(), chromaDepth = readUe();
    writeUe(fields.bitDepth ? *fields.bitDepth - 8 : luma);
    writeUe(fields.bitDepth ? *fields.bitDepth - 8 : chromaDepth);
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

Bytes withPictureSize(const Bytes& sps, uint64_t width, uint64_t height) {
    return rewritten(sps, SpsFields{width, height, std::nullopt, std::nullopt, std::nullopt});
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

TEST(HevcSequenceParameterSetTest, ReadsThePictureSizeAndLayoutOfRealAndCraftedSets) {
    using Verdict = HevcSequenceParameterSet::Verdict;
    const Stream host = encode(false, 1);
    ASSERT_EQ(host.parameterSets.size(), 3u);
    const Bytes& sps = host.parameterSets[1];
    // A 3840 x 2160 4:4:4 Range Extensions set, with emulation prevention bytes in its profile.
    const Bytes rext = {0x42, 0x01, 0x01, 0x24, 0x08, 0x00, 0x00, 0x03, 0x00, 0xbe, 0x08, 0x00, 0x00, 0x03,
                        0x00, 0x00, 0x99, 0x90, 0x00, 0x3c, 0x04, 0x00, 0x43, 0x8b, 0x10, 0x2f, 0x72, 0x2c,
                        0x8a, 0x5f, 0xf9, 0x73, 0xf8, 0x9f, 0xd1};
    auto with = [&](SpsFields f) { return rewritten(sps, f); };
    // The host's set cut where its size is read and its bit depths are not.
    Bytes cutAfterSize;
    for (size_t n = 3; n < sps.size() && cutAfterSize.empty(); ++n) {
        if (HevcSequenceParameterSet::pictureSize(sps.data(), n) && !HevcSequenceParameterSet::format(sps.data(), n)) {
            cutAfterSize.assign(sps.begin(), sps.begin() + long(n));
        }
    }
    ASSERT_FALSE(cutAfterSize.empty());
    struct Case {
        const char* name;
        Bytes unit;
        std::optional<std::pair<int64_t, int64_t>> size;
        Verdict verdict;
    };
    const Case cases[] = {
        {"host stream", sps, std::make_pair(64, 64), Verdict::acceptable},
        {"4:4:4", rext, std::make_pair(3840, 2160), Verdict::acceptable},
        {"largest accepted", withPictureSize(sps, 8192, 8192), std::make_pair(8192, 8192), Verdict::acceptable},
        {"one column too wide", withPictureSize(sps, 8200, 64), std::make_pair(8200, 64), Verdict::tooLarge},
        {"16000 x 16000", withPictureSize(sps, 16000, 16000), std::make_pair(16000, 16000), Verdict::tooLarge},
        {"too large and 10-bit", with({16000, 16000, std::nullopt, 10, {}}), std::make_pair(16000, 16000),
         Verdict::tooLarge},
        {"zero", withPictureSize(sps, 0, 64), std::make_pair(0, 64), Verdict::unsupported},
        {"4:2:2", with({{}, {}, 2, {}, {}}), std::make_pair(64, 64), Verdict::acceptable},
        {"10-bit", with({{}, {}, {}, 10, {}}), std::make_pair(64, 64), Verdict::unsupported},
        {"12-bit", with({{}, {}, {}, 12, {}}), std::make_pair(64, 64), Verdict::unsupported},
        {"monochrome", with({{}, {}, 0, {}, {}}), std::make_pair(64, 64), Verdict::unsupported},
        {"separate colour planes", with({{}, {}, 3, {}, 1}), std::make_pair(64, 64), Verdict::unsupported},
        {"chroma format 4", with({{}, {}, 4, {}, {}}), std::make_pair(64, 64), Verdict::unsupported},
        {"cut after the size", cutAfterSize, std::make_pair(64, 64), Verdict::unsupported},
        {"cut before the size", Bytes(sps.begin(), sps.begin() + 15), std::nullopt, Verdict::unsupported},
        {"a picture parameter set", host.parameterSets[2], std::nullopt, Verdict::unsupported},
        {"empty", Bytes{}, std::nullopt, Verdict::unsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = HevcSequenceParameterSet::pictureSize(c.unit.data(), c.unit.size());
        ASSERT_EQ(size.has_value(), c.size.has_value());
        if (size) {
            EXPECT_EQ(size->width, c.size->first);
            EXPECT_EQ(size->height, c.size->second);
        }
        EXPECT_EQ(HevcSequenceParameterSet::judge(c.unit.data(), c.unit.size()), c.verdict);
        EXPECT_EQ(HevcSequenceParameterSet::isAcceptable(c.unit.data(), c.unit.size()), c.verdict == Verdict::acceptable);
    }
    // A rewritten set that stays in bounds still decodes: the rewriting itself is sound.
    auto decoder = HevcDecoder::create(host.parameterSets[0], with({64, 64, 1, 8, {}}), host.parameterSets[2]);
    ASSERT_TRUE(decoder);
    DecodedPicturePtr picture;
    ASSERT_EQ(decoder->decode(host.samples[0].data, 0, &picture), VideoDecoder::Result::picture);
    EXPECT_EQ(picture->width(), 64);
}

// A host declares pictures of 16000 x 16000 (about 384 MB each) wherever a decoder would read a set:
// in any field of the configuration (after a start code, beside an ordinary set of the same id), or
// within the stream. The decoder refuses the stream as too large, takes no picture memory, the process
// does not grow, and later units are refused too.
TEST(HevcDecoderTest, PicturesLargerThanTheLimitAreRefusedWhereverTheSetHides) {
    const Stream host = encode(false, 2);
    ASSERT_EQ(host.parameterSets.size(), 3u);
    const Bytes &vps = host.parameterSets[0], &sps = host.parameterSets[1], &pps = host.parameterSets[2];
    const Bytes huge = withPictureSize(sps, 16000, 16000);
    // The parts with a start code between each two (an empty first part: one before the rest).
    auto join = [](std::initializer_list<Bytes> parts, Bytes startCode = {0, 0, 0, 1}) {
        Bytes out;
        bool first = true;
        for (const Bytes& part : parts) {
            if (!first) out.insert(out.end(), startCode.begin(), startCode.end());
            first = false;
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    auto withFrame = [&](Bytes units) {
        units.insert(units.end(), host.samples[0].data.begin(), host.samples[0].data.end());
        return units;
    };
    struct Case {
        const char* name;
        Bytes vps, sps, pps;
        std::optional<Bytes> frame;  // the unit that carries the set, after an ordinary configuration
    };
    const Case cases[] = {
        {"the sps field", vps, huge, pps, std::nullopt},
        {"a second set of the same id in the sps field", vps, join({sps, huge}), pps, std::nullopt},
        {"after a three-byte start code", vps, join({sps, huge}, {0, 0, 1}), pps, std::nullopt},
        {"the vps field", join({vps, huge}), sps, pps, std::nullopt},
        {"the pps field", vps, sps, join({pps, huge}), std::nullopt},
        {"a frame's own units", vps, sps, pps, withFrame(lengthPrefixed({vps, huge, pps}))},
        {"a frame in start codes", vps, sps, pps, join({Bytes{}, vps, huge, pps})},
        {"a start code inside a frame's unit", vps, sps, pps, withFrame(lengthPrefixed({join({pps, huge}, {0, 0, 1})}))},
    };
    const int64_t before = ResidentMemory::kibibytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = std::make_shared<PictureBufferPool>(GuardedMemory::allocate);
        auto decoder = HevcDecoder::create(c.vps, c.sps, c.pps, pool);
        ASSERT_TRUE(decoder);
        DecodedPicturePtr picture;
        if (c.frame) {
            EXPECT_EQ(decoder->refusal(), std::nullopt);
            EXPECT_EQ(decoder->decode(*c.frame, 0, &picture), VideoDecoder::Result::refused);
        } else {
            EXPECT_EQ(decoder->chromaLabel(), std::nullopt);
        }
        EXPECT_EQ(decoder->refusal(), PictureRefusal::tooLarge);
        // Refused for good: an ordinary key frame after it is not decoded either.
        decoder->flush();
        EXPECT_EQ(decoder->decode(host.samples[0].data, 0, &picture), VideoDecoder::Result::refused);
        EXPECT_EQ(picture, nullptr);
        EXPECT_EQ(pool->madeCount(), 0u);
    }
    EXPECT_LT(ResidentMemory::kibibytes() - before, 32 * 1024);
}

// The host's encoder makes 8-bit 4:2:0 and 4:4:4 only. A stream of another layout is drawn when the
// viewer draws it right (8-bit 4:2:2), and refused as a format it cannot show otherwise (10-bit would
// be drawn as 8-bit, in wrong colours; monochrome would never be drawn), from its configuration or
// from a set within the stream.
TEST(HevcDecoderTest, StreamsOfOtherSampleLayoutsAreDrawnRightOrRefused) {
    struct Case {
        const char* name;
        int bitDepth;
        int csp;
        std::optional<std::string> drawnAs;  // none: refused
    } cases[] = {
        {"8-bit 4:2:2", 8, X265_CSP_I422, "4:2:2"},
        {"10-bit 4:2:0", 10, X265_CSP_I420, std::nullopt},
        {"10-bit 4:4:4", 10, X265_CSP_I444, std::nullopt},
        {"monochrome", 8, X265_CSP_I400, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stream s = encodeWithX265(c.bitDepth, c.csp, false);
        ASSERT_EQ(s.parameterSets.size(), 3u);
        ASSERT_EQ(s.samples.size(), 1u);
        auto decoder = HevcDecoder::create(s.parameterSets[0], s.parameterSets[1], s.parameterSets[2]);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->chromaLabel(), c.drawnAs);
        DecodedPicturePtr picture;
        const auto result = decoder->decode(s.samples[0].data, 0, &picture);
        if (c.drawnAs) {
            ASSERT_EQ(result, VideoDecoder::Result::picture);
            EXPECT_EQ(picture->chroma(), *c.drawnAs);
            EXPECT_NEAR(picture->plane(0)[picture->stride(0) * 32 + 32], 126, 4);
            EXPECT_NEAR(picture->plane(1)[picture->stride(1) * 32 + 16], 128, 4);
            continue;
        }
        EXPECT_EQ(result, VideoDecoder::Result::refused);
        EXPECT_EQ(decoder->refusal(), PictureRefusal::unsupportedFormat);
        EXPECT_EQ(picture, nullptr);
    }
    // A 10-bit set sent within an 8-bit stream.
    const Stream host = encode(false, 1);
    auto decoder = HevcDecoder::create(host.parameterSets[0], host.parameterSets[1], host.parameterSets[2]);
    ASSERT_TRUE(decoder);
    DecodedPicturePtr picture;
    const Bytes tenBit = rewritten(host.parameterSets[1], SpsFields{{}, {}, {}, 10, {}});
    Bytes unit = lengthPrefixed({tenBit});
    unit.insert(unit.end(), host.samples[0].data.begin(), host.samples[0].data.end());
    EXPECT_EQ(decoder->decode(unit, 0, &picture), VideoDecoder::Result::refused);
    EXPECT_EQ(decoder->refusal(), PictureRefusal::unsupportedFormat);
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
