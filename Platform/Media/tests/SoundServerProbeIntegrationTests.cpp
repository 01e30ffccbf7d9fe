// The host's sound-server check against the PulseAudio server scripts/test starts, an address nobody
// listens on, and a server that accepts the connection but never answers.

#include "Platform/Media/AudioCapturer.h"
#include "Platform/Media/tests/SilentSoundServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(SoundServerProbe, FindsTheRunningServerAndNoneWhereNothingAnswers) {
    const char* server = std::getenv("ORVANE_TEST_PULSE_SERVER");
    ASSERT_NE(server, nullptr) << "ORVANE_TEST_PULSE_SERVER is not set: run through scripts/test (it starts PulseAudio)";
    EXPECT_TRUE(soundServerReachable(server));

    const SilentSoundServer servers;
    EXPECT_FALSE(soundServerReachable(servers.missing()));
    EXPECT_FALSE(soundServerReachable(servers.silent()));  // gives up instead of waiting for ever
}
