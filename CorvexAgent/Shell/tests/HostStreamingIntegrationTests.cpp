// The program's host, wired to the test X server and sound server, streams to a viewer over loopback
// TLS: video configuration and decodable frames of the screen, audio configuration and packets, on the
// control connection and then on an attached media connection.

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "CorvexAgent/Capture/CaptureServicesFactory.h"
#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Host/tests/LoopbackViewer.h"
#include "CorvexAgent/Shell/HostWiring.h"
#include "CorvexKit/DeviceAuth.h"
#include "CorvexKit/VideoFramePacket.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Media/HevcDecoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

const std::string kCode = "613370";

// Another process playing 20 seconds of noise into the test sound server, so there is audio to capture.
class NoisePlayer {
public:
    NoisePlayer() {
        const char* argv[] = {"sh", "-c",
                              "head -c 3840000 /dev/urandom | pacat --playback --raw --format=s16le --rate=48000 --channels=2",
                              nullptr};
        if (posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    }
    ~NoisePlayer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class HostStreaming : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("ORVANE_TEST_DISPLAY");
        ASSERT_TRUE(display && *display) << "ORVANE_TEST_DISPLAY is not set: run through scripts/test (it starts Xvfb)";
        const char* pulse = std::getenv("ORVANE_TEST_PULSE_SERVER");
        ASSERT_TRUE(pulse && *pulse) << "ORVANE_TEST_PULSE_SERVER is not set: run through scripts/test (it starts PulseAudio)";
        ::setenv("DISPLAY", display, 1);
        ::setenv("PULSE_SERVER", pulse, 1);
        char tmpl[] = "/tmp/orvane-hoststream-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/credentials").c_str(), 1);
        Approval::install([](const Approval::Request&, std::function<void(bool)> completion) { completion(true); });

        displays_ = DisplaySystem::create(display);
        ASSERT_NE(displays_, nullptr);
        DisplayTarget::setDisplaySystem(displays_);
        CaptureEngine::setServices(CaptureServicesFactory::makeDefault(displays_, display));

        AgentServer::Options options;
        options.port = 0;
        options.bindAddress = "127.0.0.1";
        options.advertise = false;
        server_ = AgentServer::create(kCode, [](const HostStatus&) {},
                                      makeHostEnvironment(DispatchQueue::create("test.main"), displays_), options);
        server_->start();
        server_->queue()->sync([&] { port_ = server_->port().value_or(0); });
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        Approval::install(nullptr);
        if (server_) {
            server_->queue()->sync([&] {
                if (auto session = server_->session()) session->close(true);
            });
        }
        server_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the capture queues wind down
        CaptureEngine::setServices(nullptr);
        DisplayTarget::setDisplaySystem(nullptr);
        std::filesystem::remove_all(root_);
    }

    // Pairs and authenticates; the helloAck.
    std::optional<HelloAck> open(LoopbackViewer& viewer, QualityRequest quality) {
        auto key = *Crypto::P256PrivateKey::generate();
        Hello hello;
        hello.deviceName = "Streaming Viewer";
        hello.protocolVersion = 1;
        hello.deviceID = "STREAM-VIEWER";
        hello.viewerNonce = Bytes(32, 5);
        hello.features = std::vector<std::string>{"viewerExit1"};
        hello.quality = quality;
        viewer.send(hello);
        viewer.send(Enroll{hello.deviceID, hello.deviceName, key.publicKeyRaw()});
        const auto result = viewer.next<EnrollResult>();
        if (!result || !result->macPublicKey) return std::nullopt;
        const auto challenge = viewer.next<AuthChallenge>();
        if (!challenge) return std::nullopt;
        const Bytes shared = *key.sharedSecret(*result->macPublicKey);
        viewer.send(AuthResponse{DeviceAuth::response(*DeviceAuth::deriveKey(shared), challenge->nonce)});
        return viewer.next<HelloAck>();
    }

    // Decodes video frames from `viewer` until a picture comes out; its size.
    static std::optional<std::pair<int, int>> decodePicture(LoopbackViewer& viewer, const VideoConfig& config) {
        auto decoder = HevcDecoder::create(config.vps, config.sps, config.pps);
        if (!decoder) return std::nullopt;
        bool sawKey = false;
        for (int i = 0; i < 120; ++i) {
            auto frame = viewer.nextMedia(WireKind::videoFrame);
            if (!frame) return std::nullopt;
            auto packet = VideoFramePacket::fromPayload(frame->payload);
            if (!packet) return std::nullopt;
            sawKey = sawKey || packet->isKeyframe;
            if (!sawKey) continue;
            DecodedPicturePtr picture;
            if (decoder->decode(packet->data, packet->pts, &picture) == VideoDecoder::Result::picture && picture) {
                return std::make_pair(picture->width(), picture->height());
            }
        }
        return std::nullopt;
    }

    std::string root_;
    std::shared_ptr<DisplaySystem> displays_;
    std::shared_ptr<AgentServer> server_;
    uint16_t port_ = 0;
};

}  // namespace

TEST_F(HostStreaming, VideoAndAudioReachTheViewerOnControlThenOnMedia) {
    NoisePlayer noise;
    ASSERT_TRUE(noise.running()) << "pacat could not be started";
    LoopbackViewer viewer(port_, kCode);
    QualityRequest quality{30, 8, 1280, true, std::vector<std::string>{"opus"}, std::nullopt};
    const auto ack = open(viewer, quality);
    ASSERT_TRUE(ack && ack->mediaToken);
    // The viewer's heartbeats keep the session open while the test waits.
    std::atomic<bool> done{false};
    std::thread heartbeats([&] {
        while (!done) {
            viewer.send(Heartbeat{});
            for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join() {
            done = true;
            thread.join();
        }
    } join{done, heartbeats};

    const auto config = viewer.take<VideoConfig>(std::chrono::seconds(20));
    ASSERT_TRUE(config.has_value());
    EXPECT_GT(config->width, 0);
    const auto size = decodePicture(viewer, *config);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->first, config->width);
    EXPECT_EQ(size->second, config->height);

    EXPECT_TRUE(viewer.take<AudioConfig>(std::chrono::seconds(20)).has_value());
    EXPECT_TRUE(viewer.nextMedia(WireKind::audioFrame, std::chrono::seconds(20)).has_value());

    // With a media connection attached, frames follow it, starting at a key frame.
    LoopbackViewer media(port_, kCode);
    media.send(WireFrame{WireKind::mediaHello, *ack->mediaToken}.encoded());
    auto first = media.nextMedia(WireKind::videoFrame, std::chrono::seconds(20));
    ASSERT_TRUE(first.has_value());
    auto packet = VideoFramePacket::fromPayload(first->payload);
    ASSERT_TRUE(packet.has_value());
    EXPECT_TRUE(packet->isKeyframe);
    EXPECT_TRUE(media.nextMedia(WireKind::audioFrame, std::chrono::seconds(20)).has_value());
}
