#include "CorvexKit/AudioFramePacket.h"
#include "CorvexKit/CVConstants.h"
#include "CorvexKit/FileChunk.h"
#include "CorvexKit/VideoFramePacket.h"
#include "CorvexKit/WireFrame.h"
#include "CorvexKit/WireParser.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

Bytes header(uint8_t kind, uint32_t length) {
    Bytes out{kind};
    BigEndian::appendU32(out, length);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds `stream` to a fresh parser in blocks whose sizes cycle through `pattern` (a 0 is an empty
// receive) and collects every frame.
std::vector<WireFrame> replay(const Bytes& stream, const std::vector<size_t>& pattern, WireParser& parser) {
    std::vector<WireFrame> frames;
    size_t pos = 0;
    for (size_t step = 0; pos < stream.size(); ++step) {
        const size_t n = std::min(pattern[step % pattern.size()], stream.size() - pos);
        auto got = parser.append(stream.data() + pos, n);
        frames.insert(frames.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
        pos += n;
    }
    return frames;
}

TEST(WireFrame, EncodesHeaderThenPayload) {
    EXPECT_EQ((WireFrame{WireKind::control, bytesOf("{}")}.encoded()), (Bytes{0x01, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D}));
    EXPECT_EQ((WireFrame{WireKind::audioFrame, {}}.encoded()), (Bytes{0x05, 0, 0, 0, 0}));
}

TEST(WireFrame, KindFromByteAcceptsOneToFiveOnly) {
    for (int b = 0; b < 256; ++b) {
        const auto kind = wireKindFromByte(uint8_t(b));
        EXPECT_EQ(kind.has_value(), b >= 1 && b <= 5) << b;
        if (kind) {
            EXPECT_EQ(uint8_t(*kind), b);
        }
    }
}

// One stream with every rule a receiver meets: unknown kinds (0 and 6+) skipped in place, empty
// payloads, a payload larger than most read sizes, and frames of every kind.
struct Stream {
    Bytes bytes;
    std::vector<WireFrame> expected;
};

Stream mixedStream() {
    Stream s;
    auto add = [&](WireKind kind, Bytes payload) {
        WireFrame f{kind, std::move(payload)};
        const Bytes wire = f.encoded();
        s.bytes.insert(s.bytes.end(), wire.begin(), wire.end());
        s.expected.push_back(std::move(f));
    };
    auto skip = [&](uint8_t kind, Bytes payload) {
        s.bytes = concat({s.bytes, header(kind, uint32_t(payload.size())), payload});
    };
    Bytes big(70000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    add(WireKind::control, bytesOf("{\"heartbeat\":{}}"));
    skip(0, bytesOf("zero kind"));
    add(WireKind::mediaHello, {});
    add(WireKind::videoFrame, big);
    skip(6, {});
    skip(255, Bytes(300, 0xEE));
    add(WireKind::fileChunk, FileChunk::encode(7, bytesOf("abc")));
    add(WireKind::audioFrame, AudioFramePacket{1.5, {1, 2, 3}}.encoded());
    add(WireKind::control, {});
    return s;
}

TEST(WireParser, SameFramesUnderEveryReadPattern) {
    const Stream s = mixedStream();
    const std::vector<std::vector<size_t>> patterns = {
        {1}, {1, 2, 3, 1}, {4, 0, 50, 0}, {5}, {6}, {65536}, {s.bytes.size()},
    };
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(::testing::PrintToString(pattern));
        WireParser parser;
        EXPECT_EQ(replay(s.bytes, pattern, parser), s.expected);
        EXPECT_FALSE(parser.corrupted());
    }
}

TEST(WireParser, KeepsPartialFrameUntilCompleted) {
    const Bytes frame = WireFrame{WireKind::control, bytesOf("{}")}.encoded();
    const Bytes three = concat({frame, frame, frame});
    WireParser parser;
    EXPECT_EQ(parser.append(concat({three, Bytes(frame.begin(), frame.begin() + 3)})).size(), 3u);
    auto rest = parser.append(Bytes(frame.begin() + 3, frame.end()));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], (WireFrame{WireKind::control, bytesOf("{}")}));
}

TEST(WireParser, OversizedHeaderCorruptsBeforePayloadArrives) {
    const Bytes good = WireFrame{WireKind::control, bytesOf("{}")}.encoded();
    {
        // The limit itself is accepted: the parser waits for the payload.
        WireParser parser;
        EXPECT_TRUE(parser.append(header(2, CVConstants::maxFramePayload)).empty());
        EXPECT_FALSE(parser.corrupted());
    }
    for (uint8_t kind : {uint8_t(1), uint8_t(9)}) {
        SCOPED_TRACE(int(kind));
        WireParser parser;
        // A frame completed earlier in the same block is still returned.
        auto frames = parser.append(concat({good, header(kind, CVConstants::maxFramePayload + 1), good}));
        EXPECT_EQ(frames.size(), 1u);
        EXPECT_TRUE(parser.corrupted());
        // Corrupted: well-formed bytes give nothing until reset.
        EXPECT_TRUE(parser.append(good).empty());
        EXPECT_TRUE(parser.corrupted());
        parser.reset();
        EXPECT_FALSE(parser.corrupted());
        EXPECT_EQ(parser.append(good).size(), 1u);
    }
    {
        // A header split across receives is judged once it is complete.
        WireParser parser;
        const Bytes bad = header(1, 0xFFFFFFFF);
        EXPECT_TRUE(parser.append(Bytes(bad.begin(), bad.begin() + 4)).empty());
        EXPECT_FALSE(parser.corrupted());
        EXPECT_TRUE(parser.append(Bytes(bad.begin() + 4, bad.end())).empty());
        EXPECT_TRUE(parser.corrupted());
    }
}

TEST(WireParser, ResetDropsAPartialFrame) {
    WireParser parser;
    const Bytes frame = WireFrame{WireKind::control, bytesOf("abcdef")}.encoded();
    EXPECT_TRUE(parser.append(Bytes(frame.begin(), frame.begin() + 8)).empty());
    parser.reset();
    auto frames = parser.append(frame);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, bytesOf("abcdef"));
}

TEST(MediaPackets, VideoFramePacketLayoutAndLimits) {
    const VideoFramePacket packet{2.25, true, {0xAA, 0xBB}};
    const Bytes payload = packet.encoded();
    EXPECT_EQ(payload, (Bytes{1, 0x40, 0x02, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB}));
    // wireEncode is exactly the frame around encoded().
    EXPECT_EQ(VideoFramePacket::wireEncode(2.25, true, packet.data.data(), 2),
              (WireFrame{WireKind::videoFrame, payload}.encoded()));

    EXPECT_FALSE(VideoFramePacket::fromPayload(Bytes(9, 0)));
    auto one = VideoFramePacket::fromPayload(concat({Bytes{2}, Bytes(8, 0), Bytes{0x55}}));
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->isKeyframe);  // only 1 means key frame
    EXPECT_EQ(one->data, Bytes{0x55});
    auto back = VideoFramePacket::fromPayload(payload);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isKeyframe);
    EXPECT_EQ(back->pts, 2.25);

    // count 0: a 14-byte frame whose 9-byte payload a receiver refuses.
    const Bytes empty = VideoFramePacket::wireEncode(-1.0, false, nullptr, 0);
    ASSERT_EQ(empty.size(), 14u);
    EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 6), (Bytes{2, 0, 0, 0, 9, 0}));
    EXPECT_FALSE(VideoFramePacket::fromPayload(Bytes(empty.begin() + 5, empty.end())));
}

TEST(MediaPackets, AudioAndFileChunkLimits) {
    EXPECT_FALSE(AudioFramePacket::fromPayload(Bytes(8, 0)));
    auto audio = AudioFramePacket::fromPayload(AudioFramePacket{0.02, {9}}.encoded());
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->pts, 0.02);
    EXPECT_EQ(audio->data, Bytes{9});

    EXPECT_FALSE(FileChunk::decode(Bytes{0, 0, 1}));
    auto bare = FileChunk::decode(Bytes{0x01, 0x02, 0x03, 0x04});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->fileID, 0x01020304u);
    EXPECT_TRUE(bare->chunk.empty());
    EXPECT_EQ(FileChunk::encode(0xA0B0C0D0, bytesOf("x")), (Bytes{0xA0, 0xB0, 0xC0, 0xD0, 'x'}));
}

TEST(CVConstants, Values) {
    EXPECT_EQ(CVConstants::port, 52525);
    EXPECT_EQ(CVConstants::maxFramePayload, 16777216u);
    EXPECT_EQ(CVConstants::nearbyMacBrowseDescriptor.type, "_corvex._tcp");
    EXPECT_EQ(CVConstants::nearbyMacBrowseDescriptor.domain, "local.");
    EXPECT_TRUE(CVConstants::nearbyMacBrowseDescriptor.withTXT);
}

}  // namespace
