#include "Platform/Media/AudioPlayer.h"

#include <gtest/gtest.h>

TEST(AudioPlayerTest, OnlyWhatWaitsInTheStreamCountsNotTheSinksDeviceLatency) {
    struct Case {
        const char* name;
        uint64_t streamLatencyUsec, deviceLatencyUsec;
        int frames;
    } cases[] = {
        {"wired sink, 30 ms waiting", 35000, 5000, 1440},
        {"Bluetooth sink with 250 ms of its own, 30 ms waiting", 280000, 250000, 1440},
        {"everything handed to the device", 200000, 200000, 0},
        {"timing not yet known", 0, 0, 0},
        {"device latency reported above the total", 10000, 20000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioPlayer::framesWaiting(c.streamLatencyUsec, c.deviceLatencyUsec, 48000), c.frames);
    }
}
