// Playback on a real PulseAudio server (scripts/test starts one with a null sink).

#include "Platform/Media/AudioPlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

TEST(AudioPlayerIntegration, PlaysPushedAudioWithASmallQueue) {
    const char* server = std::getenv("ORVANE_TEST_PULSE_SERVER");
    const char* sink = std::getenv("ORVANE_TEST_PULSE_SINK");
    ASSERT_TRUE(server && sink) << "ORVANE_TEST_PULSE_SERVER is not set: run through scripts/test (it starts PulseAudio)";
    ::setenv("PULSE_SERVER", server, 1);
    ::setenv("ORVANE_AUDIO_SINK", sink, 1);

    auto output = AudioPlayer::start(48000, 2);
    ASSERT_TRUE(output);
    std::vector<float> packet(960 * 2);
    for (size_t i = 0; i < 960; ++i) {
        packet[i * 2] = packet[i * 2 + 1] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
    }
    int maxQueued = 0;
    for (int i = 0; i < 25; ++i) {  // half a second, pushed in real time
        ASSERT_TRUE(output->write(packet.data(), 960));
        maxQueued = std::max(maxQueued, output->queuedFrames());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(maxQueued, 0);
    // Pushed in real time, the queue stays far below the quarter second the pipeline allows.
    EXPECT_LT(maxQueued, 12000);
    output->stop();
    output->stop();
    EXPECT_FALSE(output->write(packet.data(), 960));
}
