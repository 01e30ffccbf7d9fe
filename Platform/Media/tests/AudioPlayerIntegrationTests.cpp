// Playback on a real PulseAudio server (scripts/test starts one with a null sink).

#include "Platform/Media/AudioPlayer.h"
#include "Platform/Media/tests/SilentSoundServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(AudioPlayerIntegration, PlaysPushedAudioWithASmallQueue) {
    const char* server = std::getenv("ORVANE_TEST_PULSE_SERVER");
    const char* sink = std::getenv("ORVANE_TEST_PULSE_SINK");
    ASSERT_TRUE(server && sink) << "ORVANE_TEST_PULSE_SERVER is not set: run through scripts/test (it starts PulseAudio)";
    ::setenv("PULSE_SERVER", server, 1);
    ::setenv("ORVANE_AUDIO_SINK", sink, 1);

    auto output = AudioPlayer::start(48000, 2);
    ASSERT_TRUE(output);
    for (int i = 0; i < 500 && output->state() == AudioOutput::State::connecting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(output->state(), AudioOutput::State::playing);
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
    // Pushed in real time, the queue stays far below the quarter second the pipeline allows.
    EXPECT_LT(maxQueued, 12000);
    // A burst of 200 ms at once: how much of it waits in the stream depends on how much the sink has
    // already taken into its own buffer, but what the sink holds never counts, so the figure never
    // exceeds what we queued.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(output->write(packet.data(), 960));
    EXPECT_LT(output->queuedFrames(), 9600 + 12000);
    output->stop();
    output->stop();
    EXPECT_FALSE(output->write(packet.data(), 960));
}

namespace {

// Starts an output on another thread; empty when start() had not returned after five seconds.
std::shared_ptr<AudioOutput> startWithin5s(double deadline) {
    auto result = std::make_shared<std::promise<std::shared_ptr<AudioOutput>>>();
    auto future = result->get_future();
    std::thread([result, deadline] { result->set_value(AudioPlayer::start(48000, 2, deadline)); }).detach();
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return nullptr;
    return future.get();
}

// Polls the output's state for up to five seconds.
AudioOutput::State settledState(const AudioOutput& output) {
    for (int i = 0; i < 500 && output.state() == AudioOutput::State::connecting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return output.state();
}

}  // namespace

TEST(AudioPlayerIntegration, AMissingOrSilentSoundServerNeverBlocksAndLeavesTheOutputFailed) {
    const SilentSoundServer servers;
    struct Case {
        const char* name;
        std::string server;
    } cases[] = {{"no server", servers.missing()}, {"a server that never answers", servers.silent()}};
    const char* before = std::getenv("PULSE_SERVER");
    const std::string restore = before ? before : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("PULSE_SERVER", c.server.c_str(), 1);
        auto output = startWithin5s(0.3);
        ASSERT_TRUE(output) << "start() blocked";
        EXPECT_EQ(settledState(*output), AudioOutput::State::failed);
        const std::vector<float> packet(960 * 2, 0.1f);
        EXPECT_FALSE(output->write(packet.data(), 960));
        EXPECT_EQ(output->queuedFrames(), 0);
        output->stop();
    }
    if (before) {
        ::setenv("PULSE_SERVER", restore.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
}
