// A viewer that reconnects on its own after a network cut finds the host's screens as private as a
// fresh connection does: the host (as the program wires it, with its output helper, on Xorg with the
// dummy driver, switching physical outputs off during remote control) and the viewer (this process)
// live in two network namespaces joined by a veth pair; the host's end of the link goes down for 10 s
// in a High Performance session that asks for privacy. After the reconnect the physical output is off
// again and a host window lies on our virtual display, where the viewer can see it. Needs root.
//
//   DUMMY0 1920x1080, primary; a 480x320 window at (200,150)

#include "SettleSession.h"
#include "CorvexAgent/Shell/tests/ForkedHost.h"
#include "Platform/Core/UserDefaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <thread>
#include <unistd.h>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace {

const std::string kCode = "590362";
const std::string kHostAddress = "10.79.46.1";
constexpr int kWindowX = 200, kWindowY = 150, kWindowWidth = 480, kWindowHeight = 320;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A plain window of the host's desktop; where it lies, in root-window pixels.
class HostWindow {
public:
    explicit HostWindow(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        if (!x_) return;
        window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), kWindowX, kWindowY, kWindowWidth, kWindowHeight, 0, 0,
                                      0x30A0E0);
        XMapRaised(x_, window_);
        XSync(x_, False);
    }
    ~HostWindow() {
        if (!x_) return;
        XDestroyWindow(x_, window_);
        XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr; }
    DisplayRect rect() const {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(x_, window_, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
        return {x, y, kWindowWidth, kWindowHeight};
    }

private:
    ::Display* x_;
    Window window_ = 0;
};

class ViewerReconnectPrivacy : public ::testing::Test {
protected:
    // The namespaces, the link and the host, before this process starts any thread; then this thread
    // (the viewer's, and every thread it starts) moves into the viewer's namespace.
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            why_ = "needs root (network namespaces and a veth link)";
            return;
        }
        const char* display = std::getenv("ORVANE_TEST_DUMMY_DISPLAY");
        if (!display || !*display) {
            why_ = "ORVANE_TEST_DUMMY_DISPLAY is not set: scripts/test starts Xorg with the dummy driver";
            return;
        }
        display_ = display;
        const std::string tag = std::to_string(::getpid() % 100000);
        hostNs_ = "orvrc-h" + tag;
        viewerNs_ = "orvrc-v" + tag;
        hostLink_ = "rch" + tag;
        const std::string viewerLink = "rcv" + tag;
        const bool linked =
            run("ip netns add " + hostNs_) && run("ip netns add " + viewerNs_) && run("ip link add " + hostLink_ + " type veth peer name " + viewerLink) &&
            run("ip link set " + hostLink_ + " netns " + hostNs_) && run("ip link set " + viewerLink + " netns " + viewerNs_) &&
            run("ip -n " + hostNs_ + " addr add " + kHostAddress + "/24 dev " + hostLink_) &&
            run("ip -n " + viewerNs_ + " addr add 10.79.46.2/24 dev " + viewerLink) &&
            run("ip -n " + hostNs_ + " link set lo up") && run("ip -n " + viewerNs_ + " link set lo up") &&
            run("ip -n " + hostNs_ + " link set " + hostLink_ + " up") &&
            run("ip -n " + viewerNs_ + " link set " + viewerLink + " up");
        if (!linked) {
            why_ = "could not make the namespaces and their link";
            return;
        }
        // One physical output, the main one; the others off.
        run("timeout 10 xrandr -d " + display_ +
            " --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary --output DUMMY1 --off --output DUMMY2 --off");
        root_ = ForkedHost::makeRoot("orvane-reconnect-privacy");
        const std::string hostRoot = root_ + "/host";
        const std::string ns = hostNs_;
        host_ = ForkedHost::start(
            root_, display_, kCode,
            [hostRoot, ns] {
                if (!enter(ns)) ::_exit(3);
                ::setenv("XDG_CONFIG_HOME", (hostRoot + "/config").c_str(), 1);
                UserDefaults::standard().setBool("host.disconnectDisplaysDuringRemoteControl", true);
            },
            kHostAddress, true);
        if (host_.port == 0) {
            why_ = "the host did not start on " + display_;
            return;
        }
        if (!enter(viewerNs_)) why_ = "could not enter the viewer's namespace";
    }
    static void TearDownTestSuite() {
        host_.stop();
        if (!hostNs_.empty()) run("ip netns del " + hostNs_);
        if (!viewerNs_.empty()) run("ip netns del " + viewerNs_);
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << why_;
        ASSERT_TRUE(why_.empty()) << why_;
        displays_ = std::shared_ptr<DisplaySystem>(DisplaySystem::create(display_));
        ASSERT_TRUE(displays_) << "no RandR 1.5 on " << display_;
        defaults_ = std::make_unique<UserDefaults>(root_ + "/viewer-defaults.json");
        main_ = DispatchQueue::create("viewer.main");
    }
    void TearDown() override {
        displays_.reset();
        if (!display_.empty()) run("timeout 10 xrandr -d " + display_ + " --output DUMMY0 --auto --primary");
    }

    static bool enter(const std::string& ns) {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        return ok;
    }

    // Waits up to `seconds` for `condition`.
    static bool waitFor(const std::function<bool()>& condition, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // The physical output is off, our display is the only one left, and the window lies on it.
    bool privateWithWindowOnOurs(const HostWindow& window, std::string* seen) {
        const auto active = displays_->activeDisplays().value_or(std::vector<DisplayDescription>{});
        const DisplayRect w = window.rect();
        *seen = "window at " + std::to_string(w.x) + "," + std::to_string(w.y) + "; active:";
        for (const auto& d : active) {
            *seen += " " + d.connector + (d.hasOwnIdentity() ? " (ours)" : "") + " " + std::to_string(d.rootBounds.x) +
                     "," + std::to_string(d.rootBounds.y) + " " + std::to_string(d.rootBounds.width) + "x" +
                     std::to_string(d.rootBounds.height);
        }
        if (active.size() != 1 || !active[0].hasOwnIdentity()) return false;
        const DisplayRect& r = active[0].rootBounds;
        return w.x >= r.x && w.y >= r.y && w.x + w.width <= r.x + r.width && w.y + w.height <= r.y + r.height;
    }

    static inline std::string why_;
    static inline std::string display_, root_, hostNs_, viewerNs_, hostLink_;
    static inline ForkedHost host_;
    std::shared_ptr<DisplaySystem> displays_;
    std::unique_ptr<UserDefaults> defaults_;
    DispatchQueuePtr main_;
};

}  // namespace

TEST_F(ViewerReconnectPrivacy, AfterACutTheReconnectedSessionHasTheOutputsOffAndTheWindowsOnOurDisplay) {
    HostWindow window(display_);
    ASSERT_TRUE(window.ok()) << "cannot open " << display_;

    ConnectTarget target;
    target.name = "Host behind a link";
    target.endpoint = Endpoint::hostPort(kHostAddress, host_.port);
    target.code = kCode;
    auto session = ViewerSession::create(target, loopbackViewerEnvironment(main_, defaults_.get()));
    auto phases = std::make_shared<std::vector<ViewerPhase::Kind>>();
    main_->sync([&] {
        session->observe([phases, s = session.get()] {
            if (phases->empty() || phases->back() != s->phase().kind) phases->push_back(s->phase().kind);
        });
        session->setMode(ViewerSessionMode::highPerformance);
        session->setCurtain(true);
        session->updateDesktop({1280, 720}, false);
    });
    session->connect();
    const ViewerPhase phase = settleSession(main_, session);
    ASSERT_EQ(phase.kind, ViewerPhase::connected) << phase.text;
    std::string seen;
    ASSERT_TRUE(waitFor([&] { return privateWithWindowOnOurs(window, &seen); }, 30))
        << "a fresh session never switched the outputs off: " << seen;

    ASSERT_TRUE(run("ip -n " + hostNs_ + " link set " + hostLink_ + " down"));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_TRUE(run("ip -n " + hostNs_ + " link set " + hostLink_ + " up"));

    auto reconnected = [&] {
        bool done = false;
        main_->sync([&] {
            done = std::find(phases->begin(), phases->end(), ViewerPhase::reconnecting) != phases->end() &&
                   session->phase().kind == ViewerPhase::connected;
        });
        return done;
    };
    ASSERT_TRUE(waitFor(reconnected, 40)) << "the viewer did not reconnect on its own";
    EXPECT_TRUE(waitFor([&] { return privateWithWindowOnOurs(window, &seen); }, 30))
        << "the reconnected session did not switch the outputs off again: " << seen;

    // The end brings the output back and takes our display away before the host is stopped.
    session->disconnect(true);
    EXPECT_TRUE(waitFor(
        [&] {
            const auto active = displays_->activeDisplays().value_or(std::vector<DisplayDescription>{});
            return active.size() == 1 && !active[0].hasOwnIdentity();
        },
        20))
        << "the host did not give the screen back";
}
