// The whole path on one machine: the program's host (in a child process with its own record store)
// captures the test X server's screen, and the real viewer session pairs with the code, then comes back
// with its stored keys and decodes the stream into a test surface that must show what is on the screen.

#include "PictureSampling.h"
#include "SettleSession.h"
#include "CorvexAgent/Shell/tests/ForkedHost.h"
#include "CorvexAgent/Viewer/VideoSurface.h"
#include "CorvexAgent/Viewer/ViewerSession.h"
#include "Platform/Core/UserDefaults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace {

const std::string kCode = "275804";

// The screen's pattern: four solid quadrants, drawn by a borderless window over the whole screen.
struct Quadrant {
    const char* name;
    double x, y;  // centre, as a fraction of the picture
    unsigned long rgb;
};
const Quadrant kQuadrants[] = {
    {"white top-left", 0.25, 0.25, 0xFFFFFF},
    {"black top-right", 0.75, 0.25, 0x000000},
    {"red bottom-left", 0.25, 0.75, 0xFF0000},
    {"blue bottom-right", 0.75, 0.75, 0x0000FF},
};

class PatternWindow {
public:
    explicit PatternWindow(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        const Window root = RootWindow(display_, screen);
        // The visible mode, not the framebuffer (which is larger than the selected mode).
        const int width = 1920, height = 1080;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0;
        window_ = XCreateWindow(display_, root, 0, 0, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, window_);
        GC gc = XCreateGC(display_, window_, 0, nullptr);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const auto& q : kQuadrants) {
            XSetForeground(display_, gc, q.rgb);
            XFillRectangle(display_, window_, gc, int((q.x - 0.25) * width), int((q.y - 0.25) * height),
                           unsigned(width / 2), unsigned(height / 2));
        }
        XFreeGC(display_, gc);
        XSync(display_, False);
    }
    ~PatternWindow() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

private:
    Display* display_;
    Window window_ = 0;
};

// The speakers for the test: counts the decoded frames handed to them.
class CountingOutput final : public AudioOutput {
public:
    explicit CountingOutput(std::shared_ptr<std::atomic<long>> frames) : frames_(std::move(frames)) {}
    bool write(const float*, int frames) override {
        *frames_ += frames;
        return true;
    }
    int queuedFrames() const override { return 0; }
    void stop() override {}

private:
    std::shared_ptr<std::atomic<long>> frames_;
};

class ViewerHostStreaming : public ::testing::Test {
protected:
    // One host for the suite, started before this process starts any worker thread.
    static void SetUpTestSuite() {
        const char* display = std::getenv("ORVANE_TEST_DISPLAY");
        if (!display || !*display) return;
        display_ = display;
        root_ = ForkedHost::makeRoot("orvane-e2e");
        host_ = ForkedHost::start(root_, display_, kCode);
    }
    static void TearDownTestSuite() {
        host_.stop();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    void SetUp() override {
        ASSERT_FALSE(display_.empty()) << "ORVANE_TEST_DISPLAY is not set: run through scripts/test (it starts Xvfb)";
        ASSERT_NE(host_.port, 0) << "the host could not start on " << display_;
        defaults_ = std::make_unique<UserDefaults>(root_ + "/viewer-defaults.json");
        main_ = DispatchQueue::create("viewer.main");
    }

    std::shared_ptr<ViewerSession> makeSession(std::optional<std::string> hostID,
                                               ViewerAudioPipeline::Backends audio = {}) {
        ViewerSessionEnvironment env = loopbackViewerEnvironment(main_, defaults_.get());
        env.audio = std::move(audio);
        if (env.audio.outputs) env.audioCodecIDs = {"opus"};
        ConnectTarget t;
        t.name = "Test screen";
        t.macDeviceID = hostID;
        t.endpoint = Endpoint::hostPort("127.0.0.1", host_.port);
        t.code = kCode;
        auto session = ViewerSession::create(t, env);
        main_->sync([&] {
            session->onPaired = [this](const PairedMac& m) { paired_.push_back(m); };
            session->observe([this, s = session.get()] { phases_.push_back(s->phase().kind); });
            session->setVideoSurface(surface_);
        });
        return session;
    }

    ViewerPhase settle(const std::shared_ptr<ViewerSession>& session) { return settleSession(main_, session); }

    // Waits (up to 20 s) for a decoded picture whose quadrants all match the pattern; the last picture
    // seen and whether it matched.
    std::pair<DecodedPicturePtr, bool> awaitPattern() {
        DecodedPicturePtr picture;
        for (int i = 0; i < 400; ++i) {
            picture = surface_->latest();
            if (picture && matches(*picture)) return {picture, true};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {picture, false};
    }

    // Colour checks that hold for either matrix and range: white and black by luma; red by Cr, blue by Cb.
    static bool matches(const DecodedPicture& picture) {
        const Yuv white = sample(picture, kQuadrants[0].x, kQuadrants[0].y);
        const Yuv black = sample(picture, kQuadrants[1].x, kQuadrants[1].y);
        const Yuv red = sample(picture, kQuadrants[2].x, kQuadrants[2].y);
        const Yuv blue = sample(picture, kQuadrants[3].x, kQuadrants[3].y);
        auto neutral = [](const Yuv& c) { return std::abs(c.u - 128) < 12 && std::abs(c.v - 128) < 12; };
        return white.y > 200 && neutral(white) && black.y < 40 && neutral(black) && isRed(red) && isBlue(blue);
    }

    static std::string describe(const DecodedPicture& picture) {
        std::string text = std::to_string(picture.width()) + "x" + std::to_string(picture.height()) + " " +
                           picture.chroma();
        for (const auto& q : kQuadrants) {
            const Yuv c = sample(picture, q.x, q.y);
            text += std::string("; ") + q.name + " YUV " + std::to_string(c.y) + "," + std::to_string(c.u) + "," +
                    std::to_string(c.v);
        }
        return text;
    }

    static inline std::string display_;
    static inline std::string root_;
    static inline ForkedHost host_;
    std::unique_ptr<UserDefaults> defaults_;
    DispatchQueuePtr main_;
    std::shared_ptr<SinkSurface> surface_ = std::make_shared<SinkSurface>();
    std::vector<PairedMac> paired_;
    std::vector<ViewerPhase::Kind> phases_;
};

}  // namespace

TEST_F(ViewerHostStreaming, PairedThenReturningViewerSeesTheHostScreen) {
    PatternWindow pattern(display_);
    ASSERT_TRUE(pattern.ok()) << "cannot open " << display_;

    auto first = makeSession(std::nullopt);
    first->connect();
    const ViewerPhase phase = settle(first);
    ASSERT_EQ(phase.kind, ViewerPhase::connected) << phase.text;
    std::vector<PairedMac> paired;
    main_->sync([&] { paired = paired_; });
    ASSERT_EQ(paired.size(), 1u);
    const auto [pairedPicture, pairedMatch] = awaitPattern();
    ASSERT_TRUE(pairedPicture) << "no decoded picture reached the surface";
    EXPECT_TRUE(pairedMatch) << describe(*pairedPicture);
    first->disconnect(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    surface_->clear();
    main_->sync([&] { phases_.clear(); });
    auto second = makeSession(paired[0].id);
    second->connect();
    const ViewerPhase again = settle(second);
    ASSERT_EQ(again.kind, ViewerPhase::connected) << again.text;
    main_->sync([&] {
        // The stored keys answered the challenge: no pairing this time.
        EXPECT_EQ(std::find(phases_.begin(), phases_.end(), ViewerPhase::pairing), phases_.end());
    });
    const auto [picture, match] = awaitPattern();
    ASSERT_TRUE(picture) << "no decoded picture reached the surface on the second connection";
    EXPECT_TRUE(match) << describe(*picture);
    second->disconnect(true);
}

TEST_F(ViewerHostStreaming, SoundPlayedOnTheHostIsDecodedByTheViewer) {
    const char* pulse = std::getenv("ORVANE_TEST_PULSE_SERVER");
    ASSERT_TRUE(pulse && *pulse) << "ORVANE_TEST_PULSE_SERVER is not set: run through scripts/test (it starts PulseAudio)";
    // Another process plays 20 seconds of noise into the test sound server.
    const char* argv[] = {"sh", "-c",
                          "head -c 3840000 /dev/urandom | pacat --playback --raw --format=s16le --rate=48000 --channels=2",
                          nullptr};
    pid_t player = -1;
    ASSERT_EQ(posix_spawnp(&player, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{player};

    auto frames = std::make_shared<std::atomic<long>>(0);
    ViewerAudioPipeline::Backends audio = ViewerAudioPipeline::Backends::system();
    audio.outputs = [frames](int, int) { return std::make_unique<CountingOutput>(frames); };
    auto session = makeSession(std::nullopt, audio);
    session->connect();
    const ViewerPhase phase = settle(session);
    ASSERT_EQ(phase.kind, ViewerPhase::connected) << phase.text;
    for (int i = 0; i < 400 && *frames < 48000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(*frames, 48000) << "a second of sound was not decoded within 20 s";
    session->disconnect(true);
}
