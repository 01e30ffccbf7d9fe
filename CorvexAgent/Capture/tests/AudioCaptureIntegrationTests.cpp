// System audio through the sound server the test script starts (a null sink): another process's tone
// is captured, encoded to opus and decodes to the same tone, while a stream marked as this process's
// own playback stays out of the capture.

#include "CorvexAgent/Capture/AudioEncoder.h"
#include "Platform/Media/AudioCapturer.h"

#include <gtest/gtest.h>
#include <opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

// Plays `seconds` of a sine tone through pacat in a child process; `ownPid` marks the stream as this
// process's own playback.
class TonePlayer {
public:
    TonePlayer(const std::string& server, double hz, int seconds, bool markAsOwn) {
        const std::string dir = std::getenv("ORVANE_TEST_TMP") ? std::getenv("ORVANE_TEST_TMP") : "/tmp";
        path_ = dir + "/tone-" + std::to_string(getpid()) + "-" + std::to_string(static_cast<int>(hz)) + ".raw";
        std::ofstream out(path_, std::ios::binary);
        for (int i = 0; i < 48000 * seconds; ++i) {
            const auto s = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * i / 48000.0));
            out.write(reinterpret_cast<const char*>(&s), 2);
            out.write(reinterpret_cast<const char*>(&s), 2);
        }
        out.close();
        std::vector<std::string> args = {"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                                         "--channels=2", "--latency-msec=20", "--server=" + server};
        if (markAsOwn) args.push_back("--property=application.process.id=" + std::to_string(getpid()));
        args.push_back(path_);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "pacat", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~TonePlayer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unlink(path_.c_str());
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    std::string path_;
};

// Relative power of one frequency (Goertzel) in mono samples.
double power(const std::vector<float>& x, double hz) {
    const double w = 2 * M_PI * hz / 48000.0;
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / (x.size() * x.size());
}

}  // namespace

TEST(AudioCaptureIntegration, ToneOfAnotherProcessComesBackAsOpusAndOwnPlaybackIsExcluded) {
    const char* server = std::getenv("ORVANE_TEST_PULSE_SERVER");
    ASSERT_TRUE(server) << "ORVANE_TEST_PULSE_SERVER is not set: run through scripts/test (it starts PulseAudio)";

    std::mutex lock;
    std::condition_variable changed;
    std::vector<AudioFramePacket> packets;
    std::optional<AudioConfig> config;
    auto encoder = AudioEncoder::create(
        AudioCodecKind::opus, [&](const AudioConfig& c) { config = c; },
        [&](const AudioFramePacket& p) {
            packets.push_back(p);
            changed.notify_all();
        });
    ASSERT_TRUE(encoder);

    AudioCapturer capturer(server);
    CaptureStreamError error;
    ASSERT_TRUE(capturer.start(
        [&](AudioSampleBuffer buffer) {
            std::lock_guard<std::mutex> guard(lock);
            encoder->handle(buffer);  // the engine hops to its audio queue; the test encodes in place
        },
        [](const CaptureStreamError&) {}, &error))
        << error.description;

    TonePlayer own(server, 1000, 12, true);
    TonePlayer other(server, 440, 12, false);
    ASSERT_TRUE(own.running() && other.running()) << "pacat could not be started";

    // 1.5 s of audio (75 packets of 20 ms); the first monitor read can take up to 2 s.
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return packets.size() >= 75; });
    }
    capturer.stop();
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_GE(packets.size(), 75u) << "the tone never arrived";
    ASSERT_TRUE(config && config->cookie);
    EXPECT_EQ(config->codec, "opus");

    int opusError = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &opusError);
    ASSERT_EQ(opusError, OPUS_OK);
    std::vector<float> mono;
    std::vector<float> pcm(960 * 2);
    for (const auto& p : packets) {
        const int n = opus_decode_float(decoder, p.data.data(), static_cast<opus_int32>(p.data.size()), pcm.data(), 960, 0);
        ASSERT_EQ(n, 960);
        for (int i = 0; i < n; ++i) mono.push_back(0.5f * (pcm[2 * i] + pcm[2 * i + 1]));
    }
    opus_decoder_destroy(decoder);
    // Skip the start (the tone may begin mid-capture) and judge the last second.
    std::vector<float> tail(mono.end() - 48000, mono.end());
    const double tone = power(tail, 440);
    const double own1000 = power(tail, 1000);
    const double neighbour = power(tail, 600);
    EXPECT_GT(tone, 0.01) << "440 Hz tone missing";
    EXPECT_LT(own1000, tone / 1000) << "this process's own playback was captured";
    EXPECT_LT(neighbour, tone / 1000);
}
