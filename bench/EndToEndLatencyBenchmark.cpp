// Glass-to-picture latency on one machine: a marker square on the X screen changes colour and the
// clock runs until the viewer session's decoded picture shows the new colour. The host (the program's
// wiring, in a child process with its own record store) captures and encodes; the viewer pairs with
// the code and decodes into a sink. Prints p50 and p95 over the samples.
//
// Run with DISPLAY (or ORVANE_TEST_DISPLAY) pointing at an X server, e.g. the test Xvfb.
// Arguments: [samples (300)] [444: the viewer asks for 4:4:4 chroma].

#include "BenchViewer.h"
#include "CorvexAgent/Shell/tests/ForkedHost.h"
#include "CorvexAgent/Viewer/VideoSurface.h"
#include "CorvexAgent/Viewer/ViewerPrefs.h"
#include "CorvexAgent/Viewer/ViewerSession.h"
#include "Platform/Core/UserDefaults.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
const std::string kCode = "719355";

// Records, on the viewer's network queue, when a picture first shows the marker in the wanted state.
class MarkerSurface final : public VideoSurface {
public:
    void expect(bool white) {
        std::lock_guard lock(mutex_);
        want_ = white;
        seen_.reset();
    }
    std::optional<Clock::time_point> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void show(DecodedPicturePtr picture) override {
        const auto now = Clock::now();
        // The marker's centre: a quarter of the way in both ways.
        const int x = picture->width() / 4, y = picture->height() / 4;
        const int luma = picture->plane(0)[y * picture->stride(0) + x];
        std::lock_guard lock(mutex_);
        if (!seen_ && ((luma > 128) == want_)) seen_ = now;
    }
    void clear() override {}

private:
    mutable std::mutex mutex_;
    bool want_ = false;
    std::optional<Clock::time_point> seen_;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const int samplesWanted = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const bool chroma444 = argc > 2 && std::string(argv[2]) == "444";
    const char* envDisplay = std::getenv("ORVANE_TEST_DISPLAY");
    if (!envDisplay || !*envDisplay) envDisplay = std::getenv("DISPLAY");
    if (!envDisplay || !*envDisplay) {
        std::fprintf(stderr, "e2e_latency: set DISPLAY or ORVANE_TEST_DISPLAY to an X server\n");
        return 2;
    }
    const std::string display = envDisplay;
    char tmpl[] = "/tmp/orvane-e2e-bench-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    // Started before any worker thread starts in this process.
    ForkedHost host = ForkedHost::start(root, display, kCode);
    const uint16_t port = host.port;
    if (port == 0) {
        std::fprintf(stderr, "e2e_latency: the host did not start on %s\n", display.c_str());
        host.stop();
        return 1;
    }
    ::setenv("XDG_DATA_HOME", (root + "/viewer").c_str(), 1);
    ::setenv("ORVANE_CREDENTIALS_DIR", (root + "/viewer/credentials").c_str(), 1);

    ::Display* x = XOpenDisplay(display.c_str());
    if (!x) return 2;
    const Window rootWindow = DefaultRootWindow(x);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x808080;
    const Window window = XCreateWindow(x, rootWindow, 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(x, window);
    GC gc = XCreateGC(x, window, 0, nullptr);
    auto paintMarker = [&](bool white) {
        XSetForeground(x, gc, white ? 0xFFFFFF : 0x000000);
        XFillRectangle(x, window, gc, 480 - 100, 270 - 100, 200, 200);
        XSync(x, False);
    };
    paintMarker(false);

    UserDefaults defaults(root + "/viewer-defaults.json");
    defaults.setBool(ViewerPrefs::chroma444Key, chroma444);
    ViewerSessionEnvironment env = BenchViewer::environment(&defaults);
    const ConnectTarget target = BenchViewer::target("Bench screen", "127.0.0.1", port, kCode);
    auto surface = std::make_shared<MarkerSurface>();
    auto session = ViewerSession::create(target, env);
    env.mainQueue->sync([&] { session->setVideoSurface(surface); });
    session->connect();

    // Waits until the marker shows `white`, up to `limit`; the latency in milliseconds.
    auto flipAndWait = [&](bool white, std::chrono::milliseconds limit) -> std::optional<double> {
        surface->expect(white);
        const auto start = Clock::now();
        paintMarker(white);
        while (Clock::now() - start < limit) {
            if (const auto seen = surface->seen()) return std::chrono::duration<double, std::milli>(*seen - start).count();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return std::nullopt;
    };

    int status = 0;
    // The first picture (connection, pairing, key frame) is not a sample.
    if (!flipAndWait(true, std::chrono::seconds(20))) {
        std::fprintf(stderr, "e2e_latency: no picture showed the marker within 20 s\n");
        status = 1;
    } else {
        std::vector<double> samples;
        bool white = true;
        for (int i = 0; i < samplesWanted; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            white = !white;
            if (auto ms = flipAndWait(white, std::chrono::seconds(5))) samples.push_back(*ms);
        }
        if (samples.empty()) {
            std::fprintf(stderr, "e2e_latency: no marker change reached the viewer\n");
            status = 1;
        } else {
            double load[1] = {0};
            getloadavg(load, 1);
            std::printf("e2e_latency (%s requested, load %.1f): marker change -> decoded picture, %zu of %d samples: "
                        "p50 %.1f ms, p95 %.1f ms\n",
                        chroma444 ? "4:4:4" : "4:2:0", load[0], samples.size(), samplesWanted,
                        percentile(samples, 0.5), percentile(samples, 0.95));
        }
    }
    session->disconnect(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    XFreeGC(x, gc);
    XDestroyWindow(x, window);
    XCloseDisplay(x);
    host.stop();
    std::filesystem::remove_all(root);
    return status;
}
