// AudioEncoder with the real codecs: negotiation order, the one-time configuration, format changes,
// packet timing, and the bounded hand-off from the capture thread.

#include "CorvexAgent/Capture/AudioEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <map>

namespace {

AudioSampleBuffer tone(int frames, double pts, PcmSampleType type = PcmSampleType::float32, int channels = 2) {
    AudioSampleBuffer b;
    b.format = PcmFormat{48000, channels, type};
    b.frameCount = frames;
    b.pts = pts;
    for (int f = 0; f < frames; ++f) {
        const double v = 0.5 * std::sin(2 * M_PI * 440 * f / 48000.0);
        for (int c = 0; c < channels; ++c) {
            if (type == PcmSampleType::float32) {
                const float s = static_cast<float>(v);
                const auto* p = reinterpret_cast<const uint8_t*>(&s);
                b.data.insert(b.data.end(), p, p + 4);
            } else {
                const auto s = static_cast<int16_t>(v * 32767);
                const auto* p = reinterpret_cast<const uint8_t*>(&s);
                b.data.insert(b.data.end(), p, p + 2);
            }
        }
    }
    return b;
}

struct Sink {
    std::vector<AudioConfig> configs;
    std::vector<AudioFramePacket> packets;
    std::vector<int> order;  // 0 = config, 1 = packet
    std::unique_ptr<AudioEncoder> make(AudioCodecKind kind) {
        return AudioEncoder::create(
            kind,
            [this](const AudioConfig& c) {
                configs.push_back(c);
                order.push_back(0);
            },
            [this](const AudioFramePacket& p) {
                packets.push_back(p);
                order.push_back(1);
            });
    }
};

}  // namespace

TEST(AudioEncoder, NegotiationFollowsTheViewersOrder) {
    struct Case {
        std::vector<std::string> names;
        std::optional<AudioCodecKind> expected;
    } cases[] = {
        {{"flac", "aac-lc", "opus"}, AudioCodecKind::aacLc},
        {{"opus", "aac-lc"}, AudioCodecKind::opus},
        {{"aac-eld", "opus"}, AudioCodecKind::opus},  // no AAC-ELD encoder here
        {{"aac-eld"}, std::nullopt},
        {{"OPUS", "Aac-Lc"}, std::nullopt},           // names are case-sensitive
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AudioEncoder::negotiate(c.names), c.expected) << ::testing::PrintToString(c.names);
    }
    EXPECT_FALSE(AudioEncoder::create(AudioCodecKind::aacEld, nullptr, nullptr));
}

TEST(AudioEncoder, ConfigOnceBeforeTheFirstPacketAndEqualTimesPerDrain) {
    for (AudioCodecKind kind : {AudioCodecKind::opus, AudioCodecKind::aacLc}) {
        SCOPED_TRACE(AudioEncoder::wireName(kind));
        Sink sink;
        auto encoder = sink.make(kind);
        ASSERT_TRUE(encoder);
        encoder->handle(tone(480, 1.0));
        EXPECT_TRUE(sink.configs.empty()) << "nothing before the first packet";
        for (int i = 0; i < 12; ++i) encoder->handle(tone(2048, 2.0 + i));
        ASSERT_EQ(sink.configs.size(), 1u);
        EXPECT_EQ(sink.order.front(), 0);
        EXPECT_EQ(sink.configs[0].codec, AudioEncoder::wireName(kind));
        EXPECT_EQ(sink.configs[0].sampleRate, 48000);
        EXPECT_EQ(sink.configs[0].channels, 2);
        ASSERT_TRUE(sink.configs[0].cookie);
        if (kind == AudioCodecKind::opus) {
            EXPECT_EQ(stringOf(Bytes(sink.configs[0].cookie->begin(), sink.configs[0].cookie->begin() + 8)), "OpusHead");
            EXPECT_EQ(sink.configs[0].cookie->size(), 19u);
        } else {
            // ES descriptor holding the 2-byte AudioSpecificConfig of AAC-LC, 48 kHz, stereo.
            const Bytes& c = *sink.configs[0].cookie;
            EXPECT_EQ(c[0], 0x03);
            const Bytes asc{0x11, 0x90};
            EXPECT_NE(std::search(c.begin(), c.end(), asc.begin(), asc.end()), c.end());
        }
        // Two or more packets from one 2048-frame buffer share its time.
        std::map<double, int> perPts;
        for (const auto& p : sink.packets) {
            EXPECT_FALSE(p.data.empty());
            ++perPts[p.pts];
        }
        int shared = 0;
        for (auto [pts, n] : perPts) shared = std::max(shared, n);
        EXPECT_GE(shared, 2);

        // A new captured format: no second configuration.
        encoder->handle(tone(4096, 50, PcmSampleType::int16, 1));
        EXPECT_EQ(sink.configs.size(), 1u);
    }
}

TEST(AudioEncoder, FormatChangeDropsAudioQueuedInTheOldFormat) {
    Sink sink;
    auto encoder = sink.make(AudioCodecKind::opus);
    encoder->handle(tone(600, 1));  // 600 of the 960 frames of a packet
    encoder->handle(tone(600, 2, PcmSampleType::int16));
    EXPECT_TRUE(sink.packets.empty()) << "the 600 float frames were dropped, 600 is not a packet";
    encoder->handle(tone(360, 3, PcmSampleType::int16));
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0].pts, 3);

    // Unusable buffers are skipped.
    AudioSampleBuffer noFormat = tone(960, 4);
    noFormat.format.reset();
    encoder->handle(noFormat);
    AudioSampleBuffer shortData = tone(960, 5);
    shortData.data.resize(10);
    encoder->handle(shortData);
    AudioSampleBuffer otherRate = tone(960, 6);
    otherRate.format->sampleRate = 44100;
    encoder->handle(otherRate);
    EXPECT_EQ(sink.packets.size(), 1u);
}

TEST(AudioInbox, BoundedDropsOldestAndSchedulesOneDrain) {
    AudioInbox inbox(1000);
    EXPECT_TRUE(inbox.push(tone(400, 1)));
    EXPECT_FALSE(inbox.push(tone(400, 2))) << "a drain is already scheduled";
    EXPECT_FALSE(inbox.push(tone(400, 3)));
    EXPECT_EQ(inbox.droppedBuffers(), 1u);
    auto taken = inbox.takeAll();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken.front().pts, 2);
    EXPECT_TRUE(inbox.push(tone(5000, 4))) << "idle again after the drain; one big buffer is kept";
    EXPECT_EQ(inbox.takeAll().size(), 1u);
}
