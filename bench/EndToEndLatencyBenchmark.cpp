// Glass-to-picture latency on one machine: a marker square on the X screen changes colour and the
// clock runs until the viewer session's decoded picture shows the new colour. The host (the program's
// wiring, in a child process with its own record store) captures and encodes; the viewer pairs with
// the code and decodes into a sink. Prints p50 and p95 over the samples.
//
// Run with DISPLAY (or ORVANE_TEST_DISPLAY) pointing at an X server, e.g. the test Xvfb.
// Arguments: [samples (300)] [444: the viewer asks for 4:4:4 chroma].
//
// Settling on a small host: `--cpus N` runs the host on the first N processors only (its threads can
// use no others) and this process (the viewer, and the painter) on the rest, as on two computers;
// `--seconds S` (30) sets the length. The screen then changes 60 times a second with
// a moving picture (each paint's number drawn as blocks in the top-left corner), and every second
// prints the stream the host chose (its frame rate and picture size), the pictures delivered, p95 of
// change → first decoded picture that shows it over every change, the changes merged into a later
// picture and the backlog (changes painted but not yet shown). At the end: when the stream settled
// (its last step down; steps up after it are counted), on what, and its figures from then on. Needs a screen of at least 1920×1080.
//
// GNOME Wayland beside X11: `--gnome` runs the same measurement twice in one run, first with the
// host on the X display (the pattern painted over its whole screen), then with a host that has no X
// display and chooses the GNOME backend itself, on the GNOME test desktop, where the tests' Wayland
// client paints the same numbered pattern; both end with glass-to-picture p50/p95 side by side. Run
// it with the test desktop and an X server of the GNOME monitor's size, e.g.
//   chrt -f 20 Xvfb :90 -screen 0 1280x800x24 &
//   chrt -f 20 scripts/gnome-desktop build/bench/e2e_latency --gnome --seconds 20 :90
// (without an X display only the GNOME case runs). Give the compositor the same priority as the bench:
// under a real-time host and viewer a compositor at normal priority (which renders in software here)
// is starved, sends then take hundreds of milliseconds and the stream stalls on key frames.

#include "BenchViewer.h"
#include "WaylandPatternPainter.h"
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
#include <functional>
#include <optional>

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

constexpr int kScreenWidth = 1920;  // the settling run's screen
constexpr int kScreenHeight = 1080;
constexpr int kNumberBits = 16;   // the paint number, modulo 2^16
constexpr int kCheckBits = 4;     // its bit count modulo 16, so a blurred block is noticed
constexpr int kBlock = 32;        // one bit: a 32×32 block, black or white

int checkOf(int number) { return __builtin_popcount(unsigned(number) & 0xFFFF) & 0xF; }

// Paints that carry their number in the screen's top-left corner (as blocks of kBlock pixels).
class NumberedPainter {
public:
    virtual ~NumberedPainter() = default;
    // Paints made so far; paint n (from 1) reached the screen's server at paintedAt(n).
    virtual long count() const = 0;
    virtual Clock::time_point paintedAt(long n) const = 0;
    // The painted screen's size.
    virtual int width() const = 0;
    virtual int height() const = 0;
};

// Repaints an X screen 60 times a second on a fixed clock with a moving UI-like pattern (one copy
// from a pattern kept on the server, so the screen changes at once) and the paint's number as
// blocks in the top-left corner. Keeps the time each paint reached the server. Paints `width` ×
// `height` (0: the whole screen); not ok() when the screen is smaller.
class MovingPainter final : public NumberedPainter {
public:
    MovingPainter(const std::string& name, int width, int height) : display_(XOpenDisplay(name.c_str())) {
        if (!display_) return;
        const int screenWidth = DisplayWidth(display_, DefaultScreen(display_));
        const int screenHeight = DisplayHeight(display_, DefaultScreen(display_));
        width_ = width > 0 ? width : screenWidth;
        height_ = height > 0 ? height : screenHeight;
        if (screenWidth < width_ || screenHeight < height_) {
            XCloseDisplay(display_);
            display_ = nullptr;
            return;
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, unsigned(width_), unsigned(height_), 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        XSetGraphicsExposures(display_, gc_, False);
        const int wide = width_ * 2;
        XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24, ZPixmap, 0,
                                     static_cast<char*>(std::malloc(size_t(wide) * size_t(height_) * 4)), wide,
                                     unsigned(height_), 32, 0);
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < wide; ++x) {
                const bool check = ((x / 24) + (y / 24)) % 2 == 0;
                const uint32_t text = (y % 14 < 2 || x % 7 == 0) ? 0x202020 : 0xF4F4F4;
                XPutPixel(image, x, y, y < height_ / 2 ? (check ? 0x3366CC : 0xEEDD22) ^ (x & 0xFF) : text);
            }
        }
        pattern_ = XCreatePixmap(display_, window_, unsigned(wide), unsigned(height_),
                                 unsigned(DefaultDepth(display_, DefaultScreen(display_))));
        XPutImage(display_, pattern_, gc_, image, 0, 0, 0, 0, unsigned(wide), unsigned(height_));
        XDestroyImage(image);
        XSync(display_, False);
        paintedAt_.resize(1 << 20);
    }
    ~MovingPainter() override {
        stop();
        if (!display_) return;
        XFreePixmap(display_, pattern_);
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    long count() const override { return count_.load(); }
    Clock::time_point paintedAt(long n) const override { return paintedAt_[size_t(n)]; }
    int width() const override { return width_; }
    int height() const override { return height_; }

    void start() {
        thread_ = std::thread([this] {
            const auto period = std::chrono::microseconds(1000000 / 60);
            auto next = Clock::now();
            while (!stop_) {
                const long n = count_ + 1;
                if (size_t(n) >= paintedAt_.size()) break;
                const int shift = int((n * 16) % width_);
                // The number goes into the pattern where this paint's copy starts, so one copy shows both.
                for (int bit = 0; bit < kNumberBits + kCheckBits; ++bit) {
                    const int value = bit < kNumberBits ? int(n >> bit) & 1 : (checkOf(int(n)) >> (bit - kNumberBits)) & 1;
                    XSetForeground(display_, gc_, value ? 0xFFFFFF : 0x000000);
                    XFillRectangle(display_, pattern_, gc_, shift + bit * kBlock, 0, kBlock, kBlock);
                }
                XCopyArea(display_, pattern_, window_, gc_, shift, 0, unsigned(width_), unsigned(height_), 0, 0);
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
    int width_ = 0, height_ = 0;
    Window window_ = 0;
    GC gc_ = nullptr;
    Pixmap pattern_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> count_{0};
    std::vector<Clock::time_point> paintedAt_;
};

// The same numbered pattern on the GNOME test desktop, painted by the tests' Wayland client full
// screen; a paint reached the compositor when the client committed it.
class WaylandNumberedPainter final : public NumberedPainter {
public:
    // Starts the client and waits (up to 10 s) until it has said its window's size.
    bool start(std::string* error) {
        if (!painter_.start(true, error)) return false;
        for (int i = 0; i < 200 && (width() == 0 || painter_.count() == 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (width() > 0) return true;
        *error = "the Wayland client did not say its window's size";
        return false;
    }
    long count() const override { return painter_.count(); }
    Clock::time_point paintedAt(long n) const override {
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(painter_.paintedAt(n))));
    }
    int width() const override { return painter_.size().first; }
    int height() const override { return painter_.size().second; }

private:
    WaylandPatternPainter painter_;
};

// Reads the paint number off each decoded picture and keeps, per change, the time the first picture
// showing it (or a later one) was decoded.
class NumberSurface final : public VideoSurface {
public:
    explicit NumberSurface(const NumberedPainter& painter) : painter_(painter) {}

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
        const int screenWidth = painter_.width(), screenHeight = painter_.height();
        for (int bit = 0; bit < kNumberBits + kCheckBits; ++bit) {
            const int x = int((bit * kBlock + kBlock / 2) * int64_t(w) / screenWidth);
            const int y = int(kBlock / 2 * int64_t(h) / screenHeight);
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
    const NumberedPainter& painter_;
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

// A host forked with its standard error read by a HostLogReader.
struct LoggedHost {
    ForkedHost host;
    std::unique_ptr<HostLogReader> log;

    // Forks the host (before this process starts any thread); `inChild` runs first in the child.
    static LoggedHost start(const std::string& root, const std::string& display, bool echo,
                            const std::function<void()>& inChild) {
        LoggedHost out;
        int logPipe[2];
        if (::pipe(logPipe) != 0) return out;
        out.host = ForkedHost::start(root, display, kCode, [&] {
            ::dup2(logPipe[1], 2);
            ::close(logPipe[0]);
            ::close(logPipe[1]);
            if (inChild) inChild();
        });
        ::close(logPipe[1]);
        out.log = std::make_unique<HostLogReader>(logPipe[0], echo);
        return out;
    }
    void stop() {
        host.stop();
        log.reset();  // its reader ends with the host
    }
};

// What a session's settled stream delivered (see runSession).
struct SessionFigures {
    bool delivered = false;
    int settledAt = 0;
    std::string stream;
    int width = 0, height = 0;
    int stepsUpAfter = 0;  // steps up after it settled
    double picturesPerSecond = 0, mergedPerSecond = 0, p50 = 0, p95 = 0, backlogEarly = 0, backlogLate = 0, load = 0;
};

// A viewer session with `host` for `seconds` while `painter` (already painting) changes the screen:
// one line a second, then the figures from the second after the stream settled.
SessionFigures runSession(const std::string& root, LoggedHost& host, const NumberedPainter& painter, int seconds,
                          bool chroma444) {
    SessionFigures figures;
    UserDefaults defaults(root + "/viewer-defaults.json");
    defaults.setBool(ViewerPrefs::chroma444Key, chroma444);
    ViewerSessionEnvironment env = BenchViewer::environment(&defaults);
    const ConnectTarget target = BenchViewer::target("Bench screen", "127.0.0.1", host.host.port, kCode);
    auto surface = std::make_shared<NumberSurface>(painter);
    auto session = ViewerSession::create(target, env);
    env.mainQueue->sync([&] { session->setVideoSurface(surface); });
    session->connect();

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
        second.stream = host.log->stream();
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
    session->disconnect(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!anyPicture) return figures;

    // Settled: the first second from which the stream (the host's frame rate and the picture size)
    // never steps down again. Steps up after it are the adaptation finding room again, and the
    // settled figures take them in.
    auto fpsOf = [](const Second& second) {
        int fps = 0;
        return std::sscanf(second.stream.c_str(), "%d fps", &fps) == 1 ? fps : 0;
    };
    auto stepsDown = [&](const Second& before, const Second& after) {
        const long pixelsBefore = long(before.width) * before.height, pixelsAfter = long(after.width) * after.height;
        return pixelsAfter < pixelsBefore || (pixelsAfter == pixelsBefore && fpsOf(after) < fpsOf(before));
    };
    size_t settled = timeline.size() - 1;
    int stepsUp = 0;
    while (settled > 0 && timeline[settled - 1].pictures > 0 && !stepsDown(timeline[settled - 1], timeline[settled])) {
        if (timeline[settled - 1].stream != timeline[settled].stream ||
            timeline[settled - 1].width != timeline[settled].width) {
            ++stepsUp;
        }
        --settled;
    }
    // The second of the last step down (or the first second): the settled stream begins after it.
    figures.stepsUpAfter = stepsUp;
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
    for (size_t i = 0; i < third; ++i) {
        figures.backlogEarly += double(timeline[from + i].backlog);
        figures.backlogLate += double(timeline[timeline.size() - 1 - i].backlog);
    }
    figures.backlogEarly /= double(third);
    figures.backlogLate /= double(third);
    figures.delivered = true;
    figures.settledAt = timeline[settled].at;
    figures.stream = timeline.back().stream.empty() ? "the requested stream" : timeline.back().stream;
    figures.width = timeline.back().width;
    figures.height = timeline.back().height;
    figures.picturesPerSecond = double(pictures) / span;
    figures.mergedPerSecond = double(merged) / span;
    figures.p50 = latencies.empty() ? 0 : percentile(latencies, 0.5);
    figures.p95 = latencies.empty() ? 0 : percentile(latencies, 0.95);
    double load[1] = {0};
    getloadavg(load, 1);
    figures.load = load[0];
    std::printf("settled at %d s (no step down after it; %d step%s up) on %s, %dx%d at the end: %.1f pictures/s, "
                "%.1f changes merged/s, change -> picture p50 %.1f ms p95 %.1f ms, backlog %.1f -> %.1f changes "
                "(load %.1f)\n",
                figures.settledAt, figures.stepsUpAfter, figures.stepsUpAfter == 1 ? "" : "s", figures.stream.c_str(),
                figures.width, figures.height, figures.picturesPerSecond, figures.mergedPerSecond, figures.p50,
                figures.p95, figures.backlogEarly, figures.backlogLate, figures.load);
    return figures;
}

int runSettling(const std::string& display, int cpus, int seconds, bool chroma444, bool echoHost) {
    const std::string root = ForkedHost::makeRoot("orvane-e2e-settle");
    if (root.empty()) return 2;
    std::string cpuList = "all";
    if (cpus > 0) cpuList = cpus == 1 ? "0" : "0-" + std::to_string(cpus - 1);
    // Before the fork: the child makes no thread before its processors are set.
    LoggedHost host = LoggedHost::start(root, display, echoHost, [&] {
        if (cpus > 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < cpus; ++i) CPU_SET(i, &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(3);
        }
    });
    if (host.host.port == 0) {
        std::fprintf(stderr, "e2e_latency: the host did not start on %s\n", display.c_str());
        host.stop();
        return 1;
    }
    // The viewer is another computer: its decoding keeps off the host's processors where the machine
    // has others (threads made from here on inherit this).
    std::string viewerCpuList = "all";
    const int processors = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    if (cpus > 0 && cpus < processors) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = cpus; i < processors; ++i) CPU_SET(i, &set);
        if (::sched_setaffinity(0, sizeof set, &set) == 0) {
            viewerCpuList = std::to_string(cpus) + (processors - 1 > cpus ? "-" + std::to_string(processors - 1) : "");
        }
    }
    MovingPainter painter(display, kScreenWidth, kScreenHeight);
    if (!painter.ok()) {
        std::fprintf(stderr, "e2e_latency: %s is not an X screen of at least 1920x1080\n", display.c_str());
        host.stop();
        return 2;
    }
    painter.start();
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("e2e_latency settling: host on processors %s, viewer and painter on %s, %s requested, %d s, load %.1f\n",
                cpuList.c_str(), viewerCpuList.c_str(), chroma444 ? "4:4:4" : "4:2:0", seconds, load[0]);
    const SessionFigures figures = runSession(root, host, painter, seconds, chroma444);
    painter.stop();
    int status = 0;
    if (!figures.delivered) {
        std::fprintf(stderr, "e2e_latency: no picture reached the viewer\n");
        status = 1;
    } else {
        const bool met = figures.settledAt <= 10 && figures.picturesPerSecond >= 30 && figures.p95 <= 60 &&
                         figures.backlogLate <= figures.backlogEarly + 2;
        std::printf("goal (settled within 10 s, >= 30 pictures/s, p95 <= 60 ms, no growing backlog): %s\n",
                    met ? "met" : "not met");
    }
    host.stop();
    std::filesystem::remove_all(root);
    return status;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// X11 and GNOME Wayland in one run (see the top of the file); 0 when the GNOME case delivered.
int runGnome(const std::string& display, int seconds, bool chroma444, bool echoHost) {
    if (environment("ORVANE_TEST_GNOME_BUS").empty()) {
        std::fprintf(stderr, "e2e_latency: the GNOME test desktop is not running (run this under scripts/gnome-desktop)\n");
        return 2;
    }
    // Both hosts are forked before this process starts any thread.
    const std::string x11Root = display.empty() ? std::string() : ForkedHost::makeRoot("orvane-e2e-x11");
    LoggedHost x11;
    if (!x11Root.empty()) {
        x11 = LoggedHost::start(x11Root, display, echoHost, [] { ::unsetenv("WAYLAND_DISPLAY"); });
    }
    // The GNOME host runs in the test desktop's session, with no X display: it chooses the GNOME
    // backend itself.
    const std::string gnomeRoot = ForkedHost::makeRoot("orvane-e2e-gnome");
    LoggedHost gnome = LoggedHost::start(gnomeRoot, "", echoHost, [] {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", environment("ORVANE_TEST_GNOME_BUS").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", environment("ORVANE_TEST_GNOME_RUNTIME").c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", environment("ORVANE_TEST_WAYLAND_DISPLAY").c_str(), 1);
        ::unsetenv("PIPEWIRE_REMOTE");
    });
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("e2e_latency GNOME Wayland beside X11: %s requested, %d s each, load %.1f\n",
                chroma444 ? "4:4:4" : "4:2:0", seconds, load[0]);

    struct Row {
        std::string name;
        int width = 0, height = 0;
        SessionFigures figures;
    };
    std::vector<Row> rows;
    if (!x11Root.empty()) {
        Row row{"X11", 0, 0, {}};
        MovingPainter painter(display, 0, 0);
        if (x11.host.port == 0 || !painter.ok()) {
            std::printf("X11: the host did not start on %s, or it is not an X screen\n", display.c_str());
        } else {
            row.width = painter.width();
            row.height = painter.height();
            std::printf("X11 (%s, %dx%d):\n", display.c_str(), row.width, row.height);
            painter.start();
            row.figures = runSession(x11Root, x11, painter, seconds, chroma444);
            painter.stop();
        }
        rows.push_back(row);
    }
    x11.stop();
    {
        Row row{"GNOME Wayland", 0, 0, {}};
        WaylandNumberedPainter painter;
        std::string error;
        if (gnome.host.port == 0) {
            std::printf("GNOME: the host did not start on the test desktop\n");
        } else if (!painter.start(&error)) {
            std::printf("GNOME: the Wayland painter did not start: %s\n", error.c_str());
        } else {
            row.width = painter.width();
            row.height = painter.height();
            std::printf("GNOME Wayland (test desktop, %dx%d):\n", row.width, row.height);
            row.figures = runSession(gnomeRoot, gnome, painter, seconds, chroma444);
        }
        rows.push_back(row);
    }
    gnome.stop();

    std::printf("%-14s %9s %22s %10s %8s %6s\n", "glass->picture", "screen", "p50 / p95 ms", "pictures/s", "merged/s", "load");
    for (const Row& row : rows) {
        if (!row.figures.delivered) {
            std::printf("%-14s no picture reached the viewer\n", row.name.c_str());
            continue;
        }
        std::printf("%-14s %4dx%-4d %10.1f / %9.1f %10.1f %8.1f %6.1f\n", row.name.c_str(), row.width, row.height,
                    row.figures.p50, row.figures.p95, row.figures.picturesPerSecond, row.figures.mergedPerSecond,
                    row.figures.load);
    }
    if (rows.size() == 2 && rows[0].figures.delivered && rows[1].figures.delivered && rows[0].figures.p50 > 0) {
        std::printf("GNOME / X11: glass->picture p50 %.2fx, p95 %.2fx (goal: within 1.20x)\n",
                    rows[1].figures.p50 / rows[0].figures.p50, rows[1].figures.p95 / std::max(0.1, rows[0].figures.p95));
    }
    if (!x11Root.empty()) std::filesystem::remove_all(x11Root);
    std::filesystem::remove_all(gnomeRoot);
    return rows.back().figures.delivered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int cpus = 0, seconds = 0;
    bool echoHost = false, gnomeCase = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cpus" && i + 1 < argc) cpus = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--seconds" && i + 1 < argc) seconds = std::max(3, std::atoi(argv[++i]));
        else if (arg == "--host-log") echoHost = true;
        else if (arg == "--gnome") gnomeCase = true;
        else positional.push_back(arg);
    }
    if (gnomeCase) {
        // The X display: an argument starting with ':', else the environment's (none: GNOME alone).
        std::string display;
        for (const std::string& arg : positional) {
            if (!arg.empty() && arg[0] == ':') display = arg;
        }
        for (const char* name : {"ORVANE_TEST_DISPLAY", "DISPLAY"}) {
            if (display.empty() && std::getenv(name)) display = std::getenv(name);
        }
        const bool chroma444 = std::find(positional.begin(), positional.end(), "444") != positional.end();
        return runGnome(display, seconds > 0 ? seconds : 20, chroma444, echoHost);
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
    const auto connectedAt = Clock::now();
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
        std::printf("e2e_latency: connect -> first picture %.0f ms (pairing included)\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - connectedAt).count());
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
