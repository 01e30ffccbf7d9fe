// Glass-to-picture latency on one machine: a marker square on the X screen changes colour and the
// clock runs until the viewer session's decoded picture shows the new colour. The host (the program's
// wiring, in a child process with its own record store) captures and encodes; the viewer pairs with
// the code and decodes into a sink. Prints p50 and p95 over the samples.
//
// Run with DISPLAY (or ORVANE_TEST_DISPLAY) pointing at an X server, e.g. the test Xvfb.
// Arguments: [samples (300)] [444: the viewer asks for 4:4:4 chroma].
//
// Settling on a small host: `--cpus N` runs the host on the first N processors only (its threads can
// use no others), `--seconds S` (30) sets the length. The screen then changes 60 times a second with
// a moving picture (each paint's number drawn as blocks in the top-left corner), and every second
// prints the stream the host chose (its frame rate and picture size), the pictures delivered, p95 of
// change → first decoded picture that shows it over every change, the changes merged into a later
// picture and the backlog (changes painted but not yet shown). At the end: when the stream settled,
// on what, and its figures from then on. Needs a screen of at least 1920×1080.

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
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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


// ---- Settling on a small host ----

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int kNumberBits = 16;   // the paint number, modulo 2^16
constexpr int kCheckBits = 4;     // its bit count modulo 16, so a blurred block is noticed
constexpr int kBlock = 32;        // one bit: a 32×32 block, black or white

int checkOf(int number) { return __builtin_popcount(unsigned(number) & 0xFFFF) & 0xF; }

// Repaints the screen 60 times a second on a fixed clock with a moving UI-like pattern (one copy
// from a pattern kept on the server, so the screen changes at once) and the paint's number as
// blocks in the top-left corner. Keeps the time each paint reached the server.
class MovingPainter {
public:
    explicit MovingPainter(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (!display_) return;
        if (DisplayWidth(display_, DefaultScreen(display_)) < kScreenWidth ||
            DisplayHeight(display_, DefaultScreen(display_)) < kScreenHeight) {
            XCloseDisplay(display_);
            display_ = nullptr;
            return;
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, kScreenWidth, kScreenHeight, 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        XSetGraphicsExposures(display_, gc_, False);
        const int wide = kScreenWidth * 2;
        XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24, ZPixmap, 0,
                                     static_cast<char*>(std::malloc(size_t(wide) * kScreenHeight * 4)), wide,
                                     kScreenHeight, 32, 0);
        for (int y = 0; y < kScreenHeight; ++y) {
            for (int x = 0; x < wide; ++x) {
                const bool check = ((x / 24) + (y / 24)) % 2 == 0;
                const uint32_t text = (y % 14 < 2 || x % 7 == 0) ? 0x202020 : 0xF4F4F4;
                XPutPixel(image, x, y, y < kScreenHeight / 2 ? (check ? 0x3366CC : 0xEEDD22) ^ (x & 0xFF) : text);
            }
        }
        pattern_ = XCreatePixmap(display_, window_, unsigned(wide), kScreenHeight,
                                 unsigned(DefaultDepth(display_, DefaultScreen(display_))));
        XPutImage(display_, pattern_, gc_, image, 0, 0, 0, 0, unsigned(wide), kScreenHeight);
        XDestroyImage(image);
        XSync(display_, False);
        paintedAt_.resize(1 << 20);
    }
    ~MovingPainter() {
        stop();
        if (!display_) return;
        XFreePixmap(display_, pattern_);
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    // Paints made so far; paint n (from 1) reached the server at paintedAt(n).
    long count() const { return count_.load(); }
    Clock::time_point paintedAt(long n) const { return paintedAt_[size_t(n)]; }

    void start() {
        thread_ = std::thread([this] {
            const auto period = std::chrono::microseconds(1000000 / 60);
            auto next = Clock::now();
            while (!stop_) {
                const long n = count_ + 1;
                if (size_t(n) >= paintedAt_.size()) break;
                const int shift = int((n * 16) % kScreenWidth);
                // The number goes into the pattern where this paint's copy starts, so one copy shows both.
                for (int bit = 0; bit < kNumberBits + kCheckBits; ++bit) {
                    const int value = bit < kNumberBits ? int(n >> bit) & 1 : (checkOf(int(n)) >> (bit - kNumberBits)) & 1;
                    XSetForeground(display_, gc_, value ? 0xFFFFFF : 0x000000);
                    XFillRectangle(display_, pattern_, gc_, shift + bit * kBlock, 0, kBlock, kBlock);
                }
                XCopyArea(display_, pattern_, window_, gc_, shift, 0, kScreenWidth, kScreenHeight, 0, 0);
                XSync(display_, False);
                paintedAt_[size_t(n)] = Clock::now();
                count_ = n;
                next += period;
                const auto now = Clock::now();
                if (next < now) next = now;  // a late paint is not made up for with a burst
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    ::Display* display_;
    Window window_ = 0;
    GC gc_ = nullptr;
    Pixmap pattern_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> count_{0};
    std::vector<Clock::time_point> paintedAt_;
};

// Reads the paint number off each decoded picture and keeps, per change, the time the first picture
// showing it (or a later one) was decoded.
class NumberSurface final : public VideoSurface {
public:
    explicit NumberSurface(const MovingPainter& painter) : painter_(painter) {}

    struct Delivered {
        long pictures = 0;      // pictures that showed at least one new change
        long shownUpTo = 0;     // the last change shown
        int width = 0, height = 0;
        std::vector<double> latenciesMs;  // of the changes newly shown since the last take
    };
    // What arrived since the last call (the counters restart).
    Delivered take() {
        std::lock_guard lock(mutex_);
        Delivered out = pending_;
        pending_.pictures = 0;
        pending_.latenciesMs.clear();
        return out;
    }

    void show(DecodedPicturePtr picture) override {
        const auto now = Clock::now();
        const int w = picture->width(), h = picture->height();
        const uint8_t* luma = picture->plane(0);
        const int stride = picture->stride(0);
        int number = 0, check = 0;
        for (int bit = 0; bit < kNumberBits + kCheckBits; ++bit) {
            const int x = int((bit * kBlock + kBlock / 2) * int64_t(w) / kScreenWidth);
            const int y = int(kBlock / 2 * int64_t(h) / kScreenHeight);
            const int value = luma[y * stride + x] > 128 ? 1 : 0;
            if (bit < kNumberBits) number |= value << bit;
            else check |= value << (bit - kNumberBits);
        }
        if (check != checkOf(number)) return;  // a block too blurred to read
        std::lock_guard lock(mutex_);
        pending_.width = w;
        pending_.height = h;
        // The paint this picture shows: the latest one with that number modulo 2^16.
        long n = (pending_.shownUpTo & ~0xFFFFL) | number;
        if (n < pending_.shownUpTo) n += 0x10000;
        if (n <= pending_.shownUpTo || n > painter_.count()) return;
        for (long k = pending_.shownUpTo + 1; k <= n; ++k) {
            pending_.latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - painter_.paintedAt(k)).count());
        }
        pending_.shownUpTo = n;
        ++pending_.pictures;
    }
    void clear() override {}

private:
    const MovingPainter& painter_;
    std::mutex mutex_;
    Delivered pending_;
};

// The host's own account of the stream it sends, from its log lines ("stream now 30 fps, long edge
// 1440 ..."), read from the host's standard error on a thread of its own.
class HostLogReader {
public:
    explicit HostLogReader(int fd, bool echo) : fd_(fd), echo_(echo) {
        thread_ = std::thread([this] { run(); });
    }
    ~HostLogReader() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string stream() const {
        std::lock_guard lock(mutex_);
        return stream_;
    }

private:
    void run() {
        std::string line;
        char c;
        while (::read(fd_, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (echo_) std::fprintf(stderr, "  host| %s\n", line.c_str());
            if (const auto at = line.find("stream now "); at != std::string::npos) {
                std::lock_guard lock(mutex_);
                stream_ = line.substr(at + 11);
            }
            line.clear();
        }
    }
    int fd_;
    bool echo_;
    mutable std::mutex mutex_;
    std::string stream_;
    std::thread thread_;
};

struct Second {
    int at = 0;
    std::string stream;  // the host's account
    int width = 0, height = 0;
    long pictures = 0, painted = 0, merged = 0, backlog = 0;
    double p95 = 0;
    std::vector<double> latencies;
};

int runSettling(const std::string& display, int cpus, int seconds, bool chroma444, bool echoHost) {
    const std::string root = ForkedHost::makeRoot("orvane-e2e-settle");
    if (root.empty()) return 2;
    int logPipe[2];
    if (::pipe(logPipe) != 0) return 2;
    std::string cpuList = "all";
    if (cpus > 0) cpuList = cpus == 1 ? "0" : "0-" + std::to_string(cpus - 1);
    // Before the fork: the child makes no thread before its processors are set.
    ForkedHost host = ForkedHost::start(root, display, kCode, [&] {
        ::dup2(logPipe[1], 2);
        ::close(logPipe[0]);
        ::close(logPipe[1]);
        if (cpus > 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < cpus; ++i) CPU_SET(i, &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(3);
        }
    });
    ::close(logPipe[1]);
    if (host.port == 0) {
        std::fprintf(stderr, "e2e_latency: the host did not start on %s\n", display.c_str());
        host.stop();
        ::close(logPipe[0]);
        return 1;
    }
    auto hostLog = std::make_unique<HostLogReader>(logPipe[0], echoHost);

    MovingPainter painter(display);
    if (!painter.ok()) {
        std::fprintf(stderr, "e2e_latency: %s is not an X screen of at least 1920x1080\n", display.c_str());
        host.stop();
        return 2;
    }
    UserDefaults defaults(root + "/viewer-defaults.json");
    defaults.setBool(ViewerPrefs::chroma444Key, chroma444);
    ViewerSessionEnvironment env = BenchViewer::environment(&defaults);
    const ConnectTarget target = BenchViewer::target("Bench screen", "127.0.0.1", host.port, kCode);
    auto surface = std::make_shared<NumberSurface>(painter);
    auto session = ViewerSession::create(target, env);
    env.mainQueue->sync([&] { session->setVideoSurface(surface); });
    painter.start();
    session->connect();

    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("e2e_latency settling: host on processors %s, %s requested, %d s, load %.1f\n", cpuList.c_str(),
                chroma444 ? "4:4:4" : "4:2:0", seconds, load[0]);
    std::printf("   s  stream (host)                        picture    pics/s  merged  p95 ms  backlog\n");
    std::vector<Second> timeline;
    long paintedBefore = painter.count();
    auto next = Clock::now();
    bool anyPicture = false;
    for (int s = 1; s <= seconds; ++s) {
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        const auto d = surface->take();
        Second second;
        second.at = s;
        second.stream = hostLog->stream();
        second.width = d.width;
        second.height = d.height;
        second.pictures = d.pictures;
        second.painted = painter.count() - paintedBefore;
        paintedBefore += second.painted;
        second.merged = long(d.latenciesMs.size()) - d.pictures;
        second.backlog = painter.count() - d.shownUpTo;
        second.latencies = d.latenciesMs;
        second.p95 = d.latenciesMs.empty() ? 0 : percentile(d.latenciesMs, 0.95);
        anyPicture = anyPicture || d.pictures > 0;
        std::printf("  %2d  %-36s %4dx%-4d  %6ld  %6ld  %6.1f  %7ld\n", s,
                    second.stream.empty() ? "(as requested)" : second.stream.c_str(), second.width, second.height,
                    second.pictures, second.merged, second.p95, second.backlog);
        std::fflush(stdout);
        timeline.push_back(std::move(second));
    }
    painter.stop();

    int status = 0;
    if (!anyPicture) {
        std::fprintf(stderr, "e2e_latency: no picture reached the viewer\n");
        status = 1;
    } else {
        // Settled: the first second from which the stream (the host's account and the picture size)
        // stays the same to the end.
        size_t settled = timeline.size() - 1;
        while (settled > 0 && timeline[settled - 1].stream == timeline.back().stream &&
               timeline[settled - 1].width == timeline.back().width && timeline[settled - 1].pictures > 0) {
            --settled;
        }
        // Figures from the second after it (the change itself is not part of the settled stream).
        const size_t from = std::min(settled + 1, timeline.size() - 1);
        std::vector<double> latencies;
        long pictures = 0, merged = 0;
        for (size_t i = from; i < timeline.size(); ++i) {
            latencies.insert(latencies.end(), timeline[i].latencies.begin(), timeline[i].latencies.end());
            pictures += timeline[i].pictures;
            merged += timeline[i].merged;
        }
        const double span = double(timeline.size() - from);
        // A growing backlog: its mean over the last third above the first third's by more than 2 changes.
        const size_t third = std::max<size_t>(1, (timeline.size() - from) / 3);
        double early = 0, late = 0;
        for (size_t i = 0; i < third; ++i) {
            early += double(timeline[from + i].backlog);
            late += double(timeline[timeline.size() - 1 - i].backlog);
        }
        early /= double(third);
        late /= double(third);
        const double p95 = latencies.empty() ? 0 : percentile(latencies, 0.95);
        const double fps = double(pictures) / span;
        getloadavg(load, 1);
        std::printf("settled at %d s on %s, %dx%d: %.1f pictures/s, %.1f changes merged/s, change -> picture p50 "
                    "%.1f ms p95 %.1f ms, backlog %.1f -> %.1f changes (load %.1f)\n",
                    timeline[settled].at, timeline.back().stream.empty() ? "the requested stream" : timeline.back().stream.c_str(),
                    timeline.back().width, timeline.back().height, fps, double(merged) / span,
                    latencies.empty() ? 0 : percentile(latencies, 0.5), p95, early, late, load[0]);
        const bool met = timeline[settled].at <= 10 && fps >= 30 && p95 <= 60 && late <= early + 2;
        std::printf("goal (settled within 10 s, >= 30 pictures/s, p95 <= 60 ms, no growing backlog): %s\n",
                    met ? "met" : "not met");
    }
    session->disconnect(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host.stop();
    hostLog.reset();
    std::filesystem::remove_all(root);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int cpus = 0, seconds = 0;
    bool echoHost = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cpus" && i + 1 < argc) cpus = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--seconds" && i + 1 < argc) seconds = std::max(3, std::atoi(argv[++i]));
        else if (arg == "--host-log") echoHost = true;
        else positional.push_back(arg);
    }
    const int samplesWanted =
        !positional.empty() && positional[0] != "444" ? std::max(1, std::atoi(positional[0].c_str())) : 300;
    const bool chroma444 = std::find(positional.begin(), positional.end(), "444") != positional.end();
    const char* envDisplay = std::getenv("ORVANE_TEST_DISPLAY");
    if (!envDisplay || !*envDisplay) envDisplay = std::getenv("DISPLAY");
    if (!envDisplay || !*envDisplay) {
        std::fprintf(stderr, "e2e_latency: set DISPLAY or ORVANE_TEST_DISPLAY to an X server\n");
        return 2;
    }
    const std::string display = envDisplay;
    if (cpus > 0 || seconds > 0) return runSettling(display, cpus, seconds > 0 ? seconds : 30, chroma444, echoHost);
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
