// The mix of per-stream recordings: blocks wait for every playing stream, a stalled stream is padded
// after the allowed lag, paused and removed streams do not hold the mix back.

#include "Platform/Media/AudioCapturer.h"

#include <gtest/gtest.h>

namespace {

std::vector<float> constant(int frames, float v) { return std::vector<float>(static_cast<size_t>(frames) * 2, v); }

}  // namespace

TEST(AudioStreamMixer, MixesAlignedBlocksAndPadsAStalledStream) {
    constexpr int block = AudioStreamMixer::kBlockFrames;
    AudioStreamMixer mixer;
    mixer.addStream(1);
    mixer.addStream(2);
    auto a = constant(block, 0.25f);
    mixer.append(1, a.data(), block);
    EXPECT_TRUE(mixer.takeBlocks().empty()) << "stream 2 has not delivered this block yet";
    auto b = constant(block + 10, 0.5f);
    mixer.append(2, b.data(), block + 10);
    auto blocks = mixer.takeBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_FLOAT_EQ(blocks[0][0], 0.75f);
    EXPECT_EQ(blocks[0].size(), static_cast<size_t>(block) * 2);

    // Stream 1 stalls: after kMaxLagBlocks blocks of stream 2 the mix goes on, stream 1 silent.
    auto more = constant(block * AudioStreamMixer::kMaxLagBlocks, 0.5f);
    mixer.append(2, more.data(), block * AudioStreamMixer::kMaxLagBlocks);
    blocks = mixer.takeBlocks();
    ASSERT_GE(blocks.size(), 1u);
    EXPECT_FLOAT_EQ(blocks[0][0], 0.5f);

    // A hole is silence; loud sums are clipped.
    mixer.append(1, nullptr, block);
    auto loud = constant(block, 0.9f);
    mixer.append(1, loud.data(), block);
    mixer.append(2, loud.data(), block);
    mixer.append(2, loud.data(), block);
    for (const auto& out : mixer.takeBlocks()) {
        for (float v : out) EXPECT_LE(v, 1.0f);
    }
}

TEST(AudioStreamMixer, PausedOrRemovedStreamsDoNotHoldTheMix) {
    constexpr int block = AudioStreamMixer::kBlockFrames;
    AudioStreamMixer mixer;
    mixer.addStream(1);
    mixer.addStream(2);
    mixer.setPlaying(2, false);
    auto a = constant(block, 0.1f);
    mixer.append(1, a.data(), block);
    EXPECT_EQ(mixer.takeBlocks().size(), 1u);

    mixer.setPlaying(2, true);
    mixer.append(1, a.data(), block);
    EXPECT_TRUE(mixer.takeBlocks().empty());
    mixer.removeStream(2);
    EXPECT_EQ(mixer.takeBlocks().size(), 1u);
    EXPECT_TRUE(mixer.takeBlocks().empty()) << "nothing playing, nothing mixed";
}
