// The whole path on a GNOME Wayland desktop: the program's host (in a child process with its own record
// store) runs in a headless GNOME session of the test's own (a fresh compositor: nothing has given it
// input devices yet), chooses the GNOME backend there, and captures the compositor's monitor; the real
// viewer session pairs with the code and decodes the stream into a test surface that must show the
// colours a Wayland client paints, and the viewer's input lands in that client: its first click and
// first key once each, and in High Performance its clicks on our virtual monitor where they were aimed.

#include "PictureSampling.h"
#include "SettleSession.h"
#include "CorvexAgent/Shell/tests/ForkedHost.h"
#include "CorvexAgent/Viewer/ViewerSession.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Gnome/GnomeBus.h"
#include "Platform/Gnome/MutterDisplayState.h"
#include "Platform/Gnome/testing/FakeIdleService.h"
#include "Platform/Gnome/testing/GnomeTestDesktop.h"
#include "Platform/Gnome/testing/OwnGnomeDesktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

namespace {

const std::string kCode = "460913";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class ViewerGnomeHost : public ::testing::Test {
protected:
    // One desktop and one host for the suite, started before this process starts any worker thread.
    // The host runs in the desktop's session: its bus, runtime folder and Wayland display, and no X
    // display at all.
    static void SetUpTestSuite() {
        root_ = ForkedHost::makeRoot("orvane-gnome-e2e");
        if (root_.empty()) return;
        own_ = new OwnGnomeDesktop(root_ + "/desktop", {"1280x800"});
        if (!own_->ready() || GnomeTestDesktop::desktop(&why_).busAddress.empty()) {
            why_ = "the test's own headless GNOME desktop did not start (see " + root_ + "/desktop/gnome/*.log)";
            return;
        }
        host_ = ForkedHost::start(root_, "", kCode, [] {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", environment("ORVANE_TEST_GNOME_BUS").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", environment("ORVANE_TEST_GNOME_RUNTIME").c_str(), 1);
            ::setenv("WAYLAND_DISPLAY", environment("ORVANE_TEST_WAYLAND_DISPLAY").c_str(), 1);
            ::unsetenv("PIPEWIRE_REMOTE");
        }, "127.0.0.1", true);  // High Performance sessions get a monitor of their own, as in the program
    }
    static void TearDownTestSuite() {
        host_.stop();
        delete own_;
        own_ = nullptr;
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    void SetUp() override {
        if (std::system("command -v mutter >/dev/null 2>&1") != 0) GTEST_SKIP() << "mutter is not installed";
        ASSERT_TRUE(own_ && own_->ready()) << why_;
        ASSERT_NE(host_.port, 0) << "the host could not start on the GNOME test desktop";
        defaults_ = std::make_unique<UserDefaults>(root_ + "/viewer-defaults.json");
        main_ = DispatchQueue::create("viewer.main");
    }

    std::shared_ptr<ViewerSession> makeSession() {
        ViewerSessionEnvironment env = loopbackViewerEnvironment(main_, defaults_.get());
        ConnectTarget t;
        t.name = "GNOME test desktop";
        t.endpoint = Endpoint::hostPort("127.0.0.1", host_.port);
        t.code = kCode;
        auto session = ViewerSession::create(t, env);
        // Standard: the picture is the compositor's own monitor, where the client is.
        main_->sync([&] {
            session->setVideoSurface(surface_);
            session->setMode(ViewerSessionMode::standard);
        });
        return session;
    }

    // Starts `client` painting red and connects a viewer session to the host: the session, connected
    // and showing the red; none after a failure (reported).
    std::shared_ptr<ViewerSession> connectShowingRed(GnomeTestDesktop::ColourClient& client) {
        std::string error;
        if (!client.start(&error) || !client.paint("#ff0000", &error)) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        auto session = makeSession();
        session->connect();
        const ViewerPhase phase = settleSession(main_, session);
        if (phase.kind != ViewerPhase::connected) {
            ADD_FAILURE() << phase.text;
            return nullptr;
        }
        const auto [red, sawRed] = awaitCentre(isRed);
        EXPECT_TRUE(sawRed) << describe(red);
        return session;
    }

    // Waits (up to 20 s) for a decoded picture whose centre passes `colour`; the last picture seen and
    // whether it did.
    std::pair<DecodedPicturePtr, bool> awaitCentre(const std::function<bool(const Yuv&)>& colour) {
        DecodedPicturePtr picture;
        for (int i = 0; i < 400; ++i) {
            picture = surface_->latest();
            if (picture && colour(sample(*picture, 0.5, 0.5))) return {picture, true};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {picture, false};
    }

    // Waits (up to 20 s) for a decoded picture of width x height whose centre and corners (8 pixels
    // in) pass `colour`: the client shows full screen in the viewer's picture. Whether one came.
    bool awaitWhole(int width, int height, const std::function<bool(const Yuv&)>& colour) {
        for (int i = 0; i < 400; ++i) {
            const DecodedPicturePtr picture = surface_->latest();
            if (picture && picture->width() == width && picture->height() == height) {
                const double ix = 8.0 / width, iy = 8.0 / height;
                const std::pair<double, double> points[] = {{0.5, 0.5}, {ix, iy}, {1 - ix, iy}, {ix, 1 - iy}, {1 - ix, 1 - iy}};
                if (std::all_of(std::begin(points), std::end(points),
                                [&](const auto& at) { return colour(sample(*picture, at.first, at.second)); })) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits (up to 20 s) until the compositor's main monitor is one of width x height: the host has
    // made the session's monitor the main one, which moves the windows of the monitors once more.
    static bool awaitMainMonitor(int width, int height) {
        std::string error;
        const std::shared_ptr<GnomeBus> bus = GnomeBus::connect(environment("ORVANE_TEST_GNOME_BUS"), &error);
        if (!bus) return false;
        for (int i = 0; i < 400; ++i) {
            if (const auto now = MutterDisplayState::read(*bus, &error)) {
                for (const auto& logical : now->logicalMonitors) {
                    if (logical.primary && logical.width == width && logical.height == height) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static std::string describe(const DecodedPicturePtr& picture) {
        if (!picture) return "no decoded picture reached the surface";
        const Yuv c = sample(*picture, 0.5, 0.5);
        return std::to_string(picture->width()) + "x" + std::to_string(picture->height()) + ", centre YUV " +
               std::to_string(c.y) + "," + std::to_string(c.u) + "," + std::to_string(c.v);
    }

    static inline std::string why_;
    static inline std::string root_;
    static inline OwnGnomeDesktop* own_ = nullptr;
    static inline ForkedHost host_;
    std::unique_ptr<UserDefaults> defaults_;
    DispatchQueuePtr main_;
    std::shared_ptr<SinkSurface> surface_ = std::make_shared<SinkSurface>();
};

// What the user does first on a fresh desktop, done once: a click and a key each arrive once.
TEST_F(ViewerGnomeHost, TheViewerSeesWhatAWaylandClientPaintsAndItsFirstClickAndKeyArriveOnce) {
    GnomeTestDesktop::ColourClient client;
    auto session = connectShowingRed(client);
    ASSERT_TRUE(session);

    // A repaint reaches the viewer too.
    std::string error;
    ASSERT_TRUE(client.paint("#0000ff", &error)) << error;
    const auto [blue, sawBlue] = awaitCentre(isBlue);
    EXPECT_TRUE(sawBlue) << describe(blue);

    // A click at the middle of the picture lands at the middle of the client's full-screen window.
    // Every report the client makes is read in order: a lost event or a repeated one shows.
    PointerEvent click;
    click.kind = PointerEvent::Kind::leftClick;
    click.absX = 0.5;
    click.absY = 0.5;
    session->send(click);
    const std::string press = client.awaitLine("", 5000);
    ASSERT_EQ(press.rfind("press ", 0), 0u) << "the first click did not arrive (first report: " << press << ")";
    std::istringstream fields(press.substr(6));
    int x = -1, y = -1, button = -1;
    fields >> x >> y >> button;
    const auto [picture, ignored] = awaitCentre([](const Yuv&) { return true; });
    ASSERT_TRUE(picture);
    EXPECT_NEAR(x, picture->width() / 2, 2) << press;
    EXPECT_NEAR(y, picture->height() / 2, 2) << press;
    EXPECT_EQ(button, 1) << press;  // Qt::LeftButton

    // The A key (its position 0), pressed and released once.
    session->send(KeyEvent{0, true, {}});
    session->send(KeyEvent{0, false, {}});
    EXPECT_EQ(client.awaitLine("", 5000), "key 38 61") << "the first key did not arrive once";
    session->send(click);
    EXPECT_EQ(client.awaitLine("", 5000).rfind("press ", 0), 0u) << "the key arrived more than once";
    session->disconnect(true);
}

// High Performance: the picture is our virtual monitor at the viewer's size, and clicks at its centre
// and corners land there in a client full screen on it, also once the monitor is made again at the
// viewer's new size.
TEST_F(ViewerGnomeHost, InHighPerformanceClicksLandOnOurMonitorWhereTheyWereAimedAlsoAfterAResize) {
    GnomeTestDesktop::ColourClient client;
    std::string error;
    ASSERT_TRUE(client.start(&error)) << error;
    auto session = makeSession();
    main_->sync([&] {
        session->setMode(ViewerSessionMode::highPerformance);
        session->updateDesktop({1360, 850}, false);
    });
    session->connect();
    const ViewerPhase phase = settleSession(main_, session);
    ASSERT_EQ(phase.kind, ViewerPhase::connected) << phase.text;
    for (const auto& [width, height] : {std::pair{1360, 850}, std::pair{1200, 800}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        main_->sync([&, w = width, h = height] { session->updateDesktop({double(w), double(h)}, false); });
        const auto [sized, sawSize] = awaitCentre([&, w = width, h = height](const Yuv&) {
            const DecodedPicturePtr latest = surface_->latest();
            return latest && latest->width() == w && latest->height() == h;
        });
        ASSERT_TRUE(sawSize) << "the picture never took the viewer's size: " << describe(sized);
        ASSERT_TRUE(awaitMainMonitor(width, height)) << "the session's monitor never became the main one";
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        ASSERT_TRUE(client.send("screen " + size));
        ASSERT_EQ(client.awaitLine("on screen", 10000), "on screen " + size);
        ASSERT_TRUE(client.paint("#00ff00", &error)) << error;
        // The viewer aims at what it sees: the client full screen on the monitor.
        ASSERT_TRUE(awaitWhole(width, height, [](const Yuv& c) { return c.u < 100 && c.v < 100; }))
            << "the client never showed full screen in the viewer's picture: " << describe(surface_->latest());
        const std::pair<double, double> aims[] = {{0.5, 0.5}, {0, 0}, {1, 0}, {0, 1}, {1, 1}};
        for (const auto& [ax, ay] : aims) {
            PointerEvent click;
            click.kind = PointerEvent::Kind::leftClick;
            click.absX = ax;
            click.absY = ay;
            session->send(click);
            const std::string press = client.awaitLine("press ", 5000);
            ASSERT_FALSE(press.empty()) << "the click at " << ax << "," << ay << " never reached the client";
            std::istringstream fields(press.substr(6));
            int x = -1, y = -1;
            fields >> x >> y;
            EXPECT_NEAR(x, std::min(ax * width, width - 1.0), 2) << "aimed at " << ax << "," << ay;
            EXPECT_NEAR(y, std::min(ay * height, height - 1.0), 2) << "aimed at " << ax << "," << ay;
        }
    }
    session->disconnect(true);
}

// While the viewer watches, the desktop's session manager holds its idle off for the host (no
// blanking, no screen saver, no idle lock); the end of the session releases that hold.
TEST_F(ViewerGnomeHost, TheDesktopStaysAwakeWhileAViewerWatchesAndTheEndReleasesIt) {
    std::string error;
    auto manager = FakeIdleServices::Service::start(environment("ORVANE_TEST_GNOME_BUS"),
                                                    FakeIdleServices::Service::Kind::sessionManager, &error);
    ASSERT_TRUE(manager) << error;
    GnomeTestDesktop::ColourClient client;
    auto session = connectShowingRed(client);
    ASSERT_TRUE(session);
    std::vector<FakeIdleServices::Call> calls = manager->awaitCalls(1, 5000);
    ASSERT_EQ(calls.size(), 1u) << "the host did not hold the desktop's idle off";
    EXPECT_EQ(calls[0].method, "Inhibit");
    EXPECT_EQ(calls[0].application, "app.orvane.agent");
    EXPECT_EQ(calls[0].toplevel, 0u);
    EXPECT_EQ(calls[0].flags, 8u);

    session->disconnect(true);
    calls = manager->awaitCalls(2, 10000);
    ASSERT_EQ(calls.size(), 2u) << "the end of the session did not release the hold";
    EXPECT_EQ(calls[1].method, "Uninhibit");
    EXPECT_EQ(calls[1].cookie, calls[0].cookie);
    EXPECT_EQ(calls[1].sender, calls[0].sender);
}

}  // namespace
