// Capture → colour conversion → HEVC encode at 1920×1080 on a live X server, per frame, with the
// screen changing every frame: p50/p95 of each stage and of capture-to-packet, for 4:2:0 and 4:4:4,
// with all cores and with 2 threads, beside a memcpy of one frame measured in the same run.
//
// Each case also keeps a timeline (paint, grab, hand-off, convert, encode, packet) and says why
// screen changes were not delivered on their own: which stage of the cycle before the merged grab ran
// long. "encoder alone" encodes the same pictures from memory on the same 60 Hz clock with nothing
// else running, to tell x265's own slow pictures from contention with the painter and the X server.
//
// "quality change" drives the program's capture (the engine a host session makes) on the same screen:
// stream start to first packet, then a change of the long edge every 3 s (1920 → 1600 → 1920 ...),
// each needing a new encoder, and the screen changes merged (not sent on their own) in the second
// after each change, beside the second before it and seconds with no change at all; the times of each
// new encoder's steps are printed beside them, and what a picture cost the encoder it replaced once at
// its own pace (a stream that is slow at one size merges changes in the second before a switch too).
// "session start" shows, per picture, why the first pictures of a new x265 session are slow (encode
// time and page faults), fresh and warmed up.
//
// Run by hand against an X server of at least 1920×1080 (scripts/services/xvfb.sh starts one):
//   build/bench/capture_encode [display] [frames] [timeline.csv] [cases]
// `cases` keeps only the cases whose name contains it ("all cores", "4:2:0", "ffmpeg", "quality change", ...).
// `cases` "gnome" runs the GNOME Wayland desktop's capture beside X11's instead, both at 1280×800 with the
// same painter (on GNOME the test Wayland client paints): start the desktop with scripts/gnome-desktop and
// keep an X server for the X11 side, e.g.
//   Xvfb :90 -screen 0 1920x1080x24 & scripts/gnome-desktop build/bench/capture_encode :90 240 "" gnome
// After "4:2:0 all cores", FFmpeg's own x11grab+libx265 pipeline runs on the same screen for as long, and
// both are compared: changes delivered per second and CPU time per delivered change.

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "CorvexAgent/Capture/CaptureServicesFactory.h"
#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Host/SessionCapture.h"
#include "Platform/Media/HevcCompressionSession.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Uptime.h"
#include "Platform/Gnome/GnomeScreenCapturer.h"
#include "Platform/Gnome/testing/GnomeTestDesktop.h"
#include "WaylandPatternPainter.h"
#include "Platform/Media/HevcEncoder.h"
#include "Platform/Desktop/ScreenCapturer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// The screen size of the cases (the GNOME comparison runs both desktops at the test monitor's size).
int gWidth = 1920;
int gHeight = 1080;
constexpr double kPaintPeriod = 1.0 / 60;
// A new x265 session's first pictures take 20-140 ms while its threads and buffers come up: they are
// shown on their own and left out of the figures for the running stream.
constexpr int kWarmUpFrames = 30;

// One encoded picture's way through the pipeline, uptime seconds, and the number of the last paint
// it shows (the painter writes each paint's number into the screen's first pixel).
struct FrameTimes {
    double grabStart, grabEnd, convertStart, encodeStart, packet;
    long shows;
};

struct Paint {
    double start, end;  // XPutImage issued; the server has processed it (XSync returned)
};

struct Samples {
    std::vector<double> capture, convert, encode, total;  // after the warm-up
    std::vector<FrameTimes> timeline;                     // every picture, the warm-up's first
    double cpuSeconds = 0;   // this process, less the painter, from encoder set-up to the stream's stop
    double wallSeconds = 0;  // the same span
    double warmUpEncodeMax = 0;
    size_t bytes = 0;
    int frames = 0;
    double deliveredPerSecond = 0;  // pictures encoded a second over the running stream
    double paintedPerSecond = 0;    // screen changes a second over the same span
};

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Minor page faults of this process so far: memory touched for the first time.
long pageFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// What changes the screen during a case: its paints' times and its CPU time within this process.
class PaintSource {
public:
    virtual ~PaintSource() = default;
    virtual double cpuSeconds() const = 0;
    virtual std::vector<Paint> paintTimes() const = 0;
};

// Repaints the screen with a moving UI-like pattern 60 times a second and keeps each paint's times.
class Painter final : public PaintSource {
public:
    explicit Painter(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (!display_) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, gWidth, gHeight, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        const int wide = gWidth * 2;
        image_ = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24, ZPixmap, 0,
                              static_cast<char*>(std::malloc(static_cast<size_t>(wide) * gHeight * 4)), wide, gHeight, 32, 0);
        for (int y = 0; y < gHeight; ++y) {
            for (int x = 0; x < wide; ++x) {
                const bool check = ((x / 24) + (y / 24)) % 2 == 0;
                const uint32_t text = (y % 14 < 2 || x % 7 == 0) ? 0x202020 : 0xF4F4F4;
                XPutPixel(image_, x, y, y < gHeight / 2 ? (check ? 0x3366CC : 0xEEDD22) ^ (x & 0xFF) : text);
            }
        }
        // The pattern lives on the server and each paint is one copy from it, as a double-buffered
        // application presents a frame: the screen changes at once. (An 8 MB XPutImage goes out as
        // some 30 strips of 256 kB, and grabs between the strips would take half-painted screens.)
        XSetGraphicsExposures(display_, gc_, False);
        pattern_ = XCreatePixmap(display_, window_, static_cast<unsigned>(wide), gHeight,
                                 static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))));
        XPutImage(display_, pattern_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(wide), gHeight);
        XSync(display_, False);
        paints_.resize(1 << 16);
    }
    ~Painter() {
        stop();
        if (!display_) return;
        XDestroyImage(image_);
        XFreePixmap(display_, pattern_);
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    long paints() const { return count_; }
    // CPU time the painter's thread has used so far.
    double cpuSeconds() const override { return cpu_; }
    // Paints made so far, in order (the painter only appends); paint number n is at n - 1.
    std::vector<Paint> paintTimes() const override { return {paints_.begin(), paints_.begin() + count_.load()}; }
    // What the screen shows after paint number `n`: a view into the pattern, no copy.
    PixelBufferPtr picture(long n) const {
        auto buffer = std::make_shared<PixelBuffer>();
        buffer->width = buffer->sourceWidth = gWidth;
        buffer->height = buffer->sourceHeight = gHeight;
        buffer->stride = image_->bytes_per_line;
        buffer->data = reinterpret_cast<const uint8_t*>(image_->data) + static_cast<size_t>(shiftOf(n)) * 4;
        return buffer;
    }
    void start() {
        stop_ = false;
        thread_ = std::thread([this] {
            // 60 changes a second on a fixed clock: the time a paint takes does not slow the rate, and
            // a late paint is not made up for with a burst.
            const auto period = std::chrono::microseconds(1000000 / 60);
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                const long n = count_;
                const double start = Uptime::now();
                XSetForeground(display_, gc_, static_cast<unsigned long>(n + 1) & 0xFFFFFF);
                XDrawPoint(display_, pattern_, gc_, shiftOf(n + 1), 0);
                XCopyArea(display_, pattern_, window_, gc_, shiftOf(n + 1), 0, gWidth, gHeight, 0, 0);
                XSync(display_, False);
                if (static_cast<size_t>(n) < paints_.size()) {
                    paints_[static_cast<size_t>(n)] = Paint{start, Uptime::now()};
                    count_ = n + 1;
                }
                cpu_ = threadCpuSeconds();
                next += period;
                const auto now = std::chrono::steady_clock::now();
                if (next < now) next = now;
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    static int shiftOf(long n) { return static_cast<int>((n * 16) % gWidth); }

    Display* display_;
    Window window_ = 0;
    GC gc_ = nullptr;
    XImage* image_ = nullptr;
    Pixmap pattern_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<Paint> paints_;
    std::atomic<long> count_{0};
    std::atomic<double> cpu_{0};
};

bool prepareEncoder(HevcEncoder& encoder, bool main444) {
    if (!encoder.setProfile(main444 ? HevcProfile::main444 : HevcProfile::main)) return false;
    (void)encoder.setMaxKeyFrameInterval(480, 8);
    (void)encoder.setExpectedFrameRate(60);
    (void)encoder.setAverageBitRate(20'000'000);
    (void)encoder.setDataRateLimit(11'250'000, 1);
    return encoder.prepare() == 0;
}

// Why the screen changes that the grab of frame `j` took together were not each delivered: the
// stage of the cycle before it (grab j-1 .. grab j) that ran longest beyond its median.
void explainLostChanges(const std::vector<FrameTimes>& f, const std::vector<Paint>& paints, FILE* csv) {
    if (f.size() < kWarmUpFrames + 3) return;
    struct Stage {
        const char* name;
        double (*length)(const FrameTimes& previous, const FrameTimes& next);
    };
    const Stage stages[] = {
        {"grab", [](const FrameTimes& p, const FrameTimes&) { return p.grabEnd - p.grabStart; }},
        {"hand-off", [](const FrameTimes& p, const FrameTimes&) { return p.convertStart - p.grabEnd; }},
        {"convert", [](const FrameTimes& p, const FrameTimes&) { return p.encodeStart - p.convertStart; }},
        {"encode", [](const FrameTimes& p, const FrameTimes&) { return p.packet - p.encodeStart; }},
        {"wake to grab", [](const FrameTimes& p, const FrameTimes& n) { return n.grabStart - p.packet; }},
    };
    constexpr int kStages = sizeof stages / sizeof stages[0];
    double median[kStages];
    for (int s = 0; s < kStages; ++s) {
        std::vector<double> v;
        for (size_t j = kWarmUpFrames; j < f.size(); ++j) v.push_back(stages[s].length(f[j - 1], f[j]));
        median[s] = percentile(v, 0.5);
    }
    int lost = 0, bunched = 0, empty = 0, blamed[kStages] = {}, warmUpLost = 0;
    double lostCycle = 0;
    std::vector<double> changeToGrab, changeToPacket;
    if (csv) std::fprintf(csv, "frame,paints,first_paint_end,grab_start,grab_end,convert_start,encode_start,packet\n");
    for (size_t j = 1; j < f.size(); ++j) {
        // The paints this grab shows for the first time.
        const size_t first = static_cast<size_t>(std::max(0L, f[j - 1].shows));
        const size_t taken = static_cast<size_t>(std::max(0L, f[j].shows - f[j - 1].shows));
        if (first + taken > paints.size()) break;
        if (csv) {
            std::fprintf(csv, "%zu,%zu,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f\n", j, taken, taken ? paints[first].end : 0.0,
                         f[j].grabStart, f[j].grabEnd, f[j].convertStart, f[j].encodeStart, f[j].packet);
        }
        if (j < kWarmUpFrames) {
            if (taken > 1) warmUpLost += static_cast<int>(taken - 1);
            continue;
        }
        if (taken == 0) {
            ++empty;
            continue;
        }
        changeToGrab.push_back((f[j].grabStart - paints[first].end) * 1000);
        changeToPacket.push_back((f[j].packet - paints[first].end) * 1000);
        if (taken < 2) continue;
        lost += static_cast<int>(taken - 1);
        lostCycle += f[j].grabStart - f[j - 1].grabStart;
        if (paints[first + 1].end - paints[first].end < kPaintPeriod / 2) {
            ++bunched;  // the painter was late and its next paint came soon after: not the pipeline's doing
            continue;
        }
        int worst = 0;
        double worstExcess = -1e9;
        for (int s = 0; s < kStages; ++s) {
            const double excess = stages[s].length(f[j - 1], f[j]) - median[s];
            if (excess > worstExcess) {
                worstExcess = excess;
                worst = s;
            }
        }
        ++blamed[worst];
    }
    std::printf("  warm-up (first %d pictures): %d changes taken with the next one\n", kWarmUpFrames, warmUpLost);
    std::printf("  timeline: %d changes taken with the next one (%d after a late paint), %d grabs with no new paint\n",
                lost, bunched, empty);
    if (lost > 0) {
        std::printf("    longest stage beyond its median in the cycle before:");
        for (int s = 0; s < kStages; ++s) {
            if (blamed[s]) std::printf(" %s %d", stages[s].name, blamed[s]);
        }
        std::printf("; those cycles %.1f ms on average\n", lost ? lostCycle / lost * 1000 : 0.0);
    }
    std::printf("    stage p50 ms:");
    for (int s = 0; s < kStages; ++s) std::printf(" %s %.2f", stages[s].name, median[s] * 1000);
    std::printf("\n    change->grab p50 %.2f / p95 %.2f ms, change->packet p50 %.2f / p95 %.2f ms\n",
                percentile(changeToGrab, 0.5), percentile(changeToGrab, 0.95), percentile(changeToPacket, 0.5),
                percentile(changeToPacket, 0.95));
}

Samples run(ScreenCapturer& capturer, const PaintSource& painter, bool main444, int threads, int frames, FILE* csv) {
    Samples s;
    const double cpuStart = processCpuSeconds() - painter.cpuSeconds();
    const double wallStart = Uptime::now();
    int32_t status = 0;
    auto encoder = HevcEncoder::create({gWidth, gHeight, true, threads}, &status);
    if (!encoder || !prepareEncoder(*encoder, main444)) return s;

    auto queue = DispatchQueue::create("corvex.capture");
    std::mutex lock;
    std::condition_variable done;
    ScreenStreamConfiguration configuration{gWidth, gHeight, 1.0 / 60, 6, false};
    auto stream = capturer.makeStream(
        DisplayRect{0, 0, gWidth, gHeight}, configuration, queue,
        [&](ScreenFrame frame) {
            if (frame.status != ScreenFrameStatus::complete) return;
            const double captured = frame.pts;
            (void)encoder->encode(frame.image, frame.pts, false, [&](int32_t st, const HevcEncodedSample* sample) {
                if (st != 0 || !sample) return;
                const double packet = Uptime::now();
                std::lock_guard<std::mutex> guard(lock);
                if (s.frames >= frames) return;
                const double encodeStart = packet - sample->encodeSeconds;
                uint32_t marker = 0;
                std::memcpy(&marker, frame.image->data, sizeof marker);
                s.timeline.push_back(FrameTimes{captured - frame.captureSeconds, captured,
                                               encodeStart - sample->convertSeconds, encodeStart, packet,
                                               static_cast<long>(marker & 0xFFFFFF)});
                if (s.timeline.size() <= kWarmUpFrames) {
                    s.warmUpEncodeMax = std::max(s.warmUpEncodeMax, sample->encodeSeconds * 1000);
                    return;
                }
                s.capture.push_back(frame.captureSeconds * 1000);
                s.convert.push_back(sample->convertSeconds * 1000);
                s.encode.push_back(sample->encodeSeconds * 1000);
                s.total.push_back((packet - captured + frame.captureSeconds) * 1000);
                s.bytes += sample->data.size();
                if (++s.frames == frames) done.notify_all();
            });
        },
        [](const CaptureStreamError& e) { std::fprintf(stderr, "stream stopped: %s\n", e.description.c_str()); });
    CaptureStreamError error;
    if (!stream->start(&error)) {
        std::fprintf(stderr, "capture: %s\n", error.description.c_str());
        return s;
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        done.wait_for(guard, std::chrono::seconds(60), [&] { return s.frames >= frames; });
    }
    stream->stop();
    queue->sync([] {});
    encoder->invalidate();
    s.cpuSeconds = processCpuSeconds() - painter.cpuSeconds() - cpuStart;
    s.wallSeconds = Uptime::now() - wallStart;
    if (s.frames == 0) return s;
    // Rates over the running stream: from the last warm-up packet to the last packet.
    const double from = s.timeline[kWarmUpFrames - 1].packet;
    const double seconds = s.timeline.back().packet - from;
    long painted = 0;
    for (const Paint& paint : painter.paintTimes()) painted += paint.end > from && paint.end <= s.timeline.back().packet;
    s.deliveredPerSecond = s.frames / seconds;
    s.paintedPerSecond = painted / seconds;
    std::printf("  delivered %.1f frames/s of %.1f screen changes/s over %.1f s (warm-up: encode up to %.0f ms)\n",
                s.deliveredPerSecond, s.paintedPerSecond, seconds, s.warmUpEncodeMax);
    explainLostChanges(s.timeline, painter.paintTimes(), csv);
    return s;
}

// The same painter on a GNOME Wayland desktop (the test Wayland client full screen); the client's own
// CPU time is not this process's.
class WaylandPainter final : public PaintSource {
public:
    bool start(std::string* error) { return painter_.start(false, error); }
    double cpuSeconds() const override { return 0; }
    std::vector<Paint> paintTimes() const override {
        std::vector<Paint> out;
        for (const auto& paint : painter_.paints()) out.push_back(Paint{paint.start, paint.end});
        return out;
    }

private:
    WaylandPatternPainter painter_;
};

void printRow(const char* name, const Samples& s) {
    std::printf("%-16s %7.2f/%6.2f %7.2f/%6.2f %7.2f/%6.2f %8.2f/%7.2f %9.1f\n", name, percentile(s.capture, 0.5),
                percentile(s.capture, 0.95), percentile(s.convert, 0.5), percentile(s.convert, 0.95),
                percentile(s.encode, 0.5), percentile(s.encode, 0.95), percentile(s.total, 0.5),
                percentile(s.total, 0.95), s.bytes / 1024.0 / s.frames);
}

// Change to packet on the program's own capture of each desktop.
std::vector<double> changeToPacket(const Samples& s, const std::vector<Paint>& paints) {
    std::vector<double> out;
    for (size_t j = kWarmUpFrames; j < s.timeline.size(); ++j) {
        const long first = s.timeline[j - 1].shows;  // the first paint this picture shows anew is number first + 1
        if (s.timeline[j].shows <= first || first < 0 || static_cast<size_t>(first) >= paints.size()) continue;
        out.push_back((s.timeline[j].packet - paints[static_cast<size_t>(first)].end) * 1000);
    }
    return out;
}

// The GNOME Wayland desktop beside X11 in one run, both at the GNOME test monitor's size with the same
// painter, 4:2:0 on all cores: capture->packet, change->packet and changes delivered per second.
// Run with scripts/gnome-desktop (the desktop) and an X server on `display`.
void gnomeComparison(const std::string& display, int frames) {
    std::string why;
    const GnomeDesktop desktop = GnomeTestDesktop::desktop(&why);
    if (desktop.busAddress.empty()) {
        std::printf("GNOME: %s\n", why.c_str());
        return;
    }
    gWidth = 1280;
    gHeight = 800;
    std::printf("GNOME Wayland beside X11, %dx%d, 4:2:0 all cores\n", gWidth, gHeight);
    struct Row {
        const char* name;
        Samples s;
        std::vector<double> changePacket;
    };
    std::vector<Row> rows;
    {
        Painter painter(display);
        if (painter.ok()) {
            painter.start();
            Samples s = run(*ScreenCapturer::createX11(display), painter, false, 0, frames, nullptr);
            painter.stop();
            rows.push_back(Row{"X11", s, changeToPacket(s, painter.paintTimes())});
        } else {
            std::printf("X11: cannot open X display '%s'\n", display.c_str());
        }
    }
    {
        WaylandPainter painter;
        std::string error;
        if (painter.start(&error)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the window is shown and painting
            GnomeScreenCapturer capturer(desktop);
            Samples s = run(capturer, painter, false, 0, frames, nullptr);
            rows.push_back(Row{"GNOME Wayland", s, changeToPacket(s, painter.paintTimes())});
        } else {
            std::printf("GNOME: the Wayland painter did not start: %s\n", error.c_str());
        }
    }
    std::printf("%-16s %15s %15s %15s %17s %9s %17s %11s\n", "case (ms p50/p95)", "capture", "convert", "encode",
                "capture->packet", "kB/frame", "change->packet", "changes/s");
    for (const Row& row : rows) {
        if (row.s.frames == 0) {
            std::printf("%-16s failed\n", row.name);
            continue;
        }
        std::printf("%-16s %7.2f/%6.2f %7.2f/%6.2f %7.2f/%6.2f %8.2f/%7.2f %9.1f %8.2f/%7.2f %5.1f/%4.1f\n", row.name,
                    percentile(row.s.capture, 0.5), percentile(row.s.capture, 0.95), percentile(row.s.convert, 0.5),
                    percentile(row.s.convert, 0.95), percentile(row.s.encode, 0.5), percentile(row.s.encode, 0.95),
                    percentile(row.s.total, 0.5), percentile(row.s.total, 0.95), row.s.bytes / 1024.0 / row.s.frames,
                    percentile(row.changePacket, 0.5), percentile(row.changePacket, 0.95), row.s.deliveredPerSecond,
                    row.s.paintedPerSecond);
    }
    if (rows.size() == 2 && rows[0].s.frames > 0 && rows[1].s.frames > 0) {
        auto ratio = [](double gnome, double x11) { return x11 > 0 ? gnome / x11 : 0.0; };
        std::printf("GNOME / X11: capture->packet p50 %.2fx p95 %.2fx, change->packet p50 %.2fx p95 %.2fx, changes "
                    "delivered %.2fx\n",
                    ratio(percentile(rows[1].s.total, 0.5), percentile(rows[0].s.total, 0.5)),
                    ratio(percentile(rows[1].s.total, 0.95), percentile(rows[0].s.total, 0.95)),
                    ratio(percentile(rows[1].changePacket, 0.5), percentile(rows[0].changePacket, 0.5)),
                    ratio(percentile(rows[1].changePacket, 0.95), percentile(rows[0].changePacket, 0.95)),
                    ratio(rows[1].s.deliveredPerSecond, rows[0].s.deliveredPerSecond));
    }
}

// The encoder on its own: the painter's pictures from memory on the painter's 60 Hz clock, nothing
// else running. Call with the painter stopped.
void encoderAlone(const Painter& painter, bool main444, int frames) {
    int32_t status = 0;
    auto encoder = HevcEncoder::create({gWidth, gHeight, true, 0}, &status);
    if (!encoder || !prepareEncoder(*encoder, main444)) return;
    std::vector<double> convert, encode;
    const auto period = std::chrono::microseconds(1000000 / 60);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        (void)encoder->encode(painter.picture(i), Uptime::now(), false, [&](int32_t st, const HevcEncodedSample* sample) {
            if (st != 0 || !sample) return;
            convert.push_back(sample->convertSeconds * 1000);
            encode.push_back(sample->encodeSeconds * 1000);
        });
        next += period;
        std::this_thread::sleep_until(next);
    }
    encoder->invalidate();
    std::printf("%-16s %15s %7.2f/%6.2f %7.2f/%6.2f\n", main444 ? "4:4:4 enc. alone" : "4:2:0 enc. alone", "",
                percentile(convert, 0.5), percentile(convert, 0.95), percentile(encode, 0.5), percentile(encode, 0.95));
}

// FFmpeg's own pipeline on the same screen and painter, as a user would run it instead: x11grab at
// 60 frames/s into libx265 (ultrafast, zero latency) for `seconds`, its stream written to a file. Its
// CPU time comes from the child's resource usage; the pictures it delivered are counted afterwards by
// decoding the file and keeping the frames that differ from the one before (x11grab grabs on its own
// clock, so a grab between two paints repeats a picture).
struct Comparison {
    double changesPerSecond = 0;
    double cpuMsPerFrame = 0;
    double paintsPerSecond = 0;
    bool ran = false;
};

Comparison ffmpegPipeline(const std::string& display, const Painter& painter, double seconds) {
    Comparison c;
    char path[] = "/tmp/orvane-ffmpeg-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return c;
    ::close(fd);
    const std::string duration = std::to_string(seconds);
    const std::string input = display + "+0,0";
    const double from = Uptime::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execlp("ffmpeg", "ffmpeg", "-y", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60",
                 "-video_size", "1920x1080", "-i", input.c_str(), "-t", duration.c_str(), "-c:v", "libx265", "-preset",
                 "ultrafast", "-tune", "zerolatency", "-x265-params", "log-level=error", "-f", "hevc", path,
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("ffmpeg x11grab+libx265: did not run (is ffmpeg installed?)\n");
        ::unlink(path);
        return c;
    }
    const double to = Uptime::now();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Decode to grey pictures and count the distinct ones.
    const std::string decode = std::string("ffmpeg -loglevel error -i ") + path + " -f rawvideo -pix_fmt gray -";
    FILE* pipe = ::popen(decode.c_str(), "r");
    long frames = 0, distinct = 0;
    if (pipe) {
        const size_t size = static_cast<size_t>(gWidth) * gHeight;
        std::vector<uint8_t> previous(size), current(size);
        while (std::fread(current.data(), 1, size, pipe) == size) {
            double difference = 0;
            for (size_t i = 0; i < size; i += 97) difference += std::abs(int(current[i]) - int(previous[i]));
            if (frames == 0 || difference / (size / 97) > 2.0) ++distinct;
            ++frames;
            std::swap(previous, current);
        }
        ::pclose(pipe);
    }
    ::unlink(path);
    long painted = 0;
    for (const Paint& paint : painter.paintTimes()) painted += paint.end > from && paint.end <= to;
    c.ran = frames > 0;
    c.changesPerSecond = distinct / (to - from);
    c.paintsPerSecond = painted / (to - from);
    c.cpuMsPerFrame = frames > 0 ? cpu / static_cast<double>(distinct) * 1000 : 0;
    std::printf("ffmpeg x11grab+libx265 (ultrafast, zerolatency) over %.1f s: %ld frames written, %.1f changes/s "
                "delivered of %.1f painted/s, CPU %.2f s = %.1f ms per delivered change (%.1f ms per frame written)\n",
                to - from, frames, c.changesPerSecond, c.paintsPerSecond, cpu, c.cpuMsPerFrame,
                frames > 0 ? cpu / static_cast<double>(frames) * 1000 : 0.0);
    return c;
}

// Why a new x265 session's first pictures are slow: each picture's encode time and the page faults it
// took (memory touched for the first time), for a fresh session and for one warmed up as a quality
// change warms it, on the painter's changing pictures at the 60 Hz clock. Call with the painter stopped.
// What one page fault costs on this machine, in microseconds: 64 MB of fresh memory touched once per
// 4 kB page.
double pageFaultMicroseconds() {
    const size_t size = 64u << 20;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return 0;
    const long before = pageFaults();
    const double at = Uptime::now();
    for (size_t i = 0; i < size; i += 4096) static_cast<volatile char*>(memory)[i] = 1;
    const double seconds = Uptime::now() - at;
    const long faults = std::max(1L, pageFaults() - before);
    ::munmap(memory, size);
    return seconds * 1e6 / double(faults);
}

void sessionStart(const Painter& painter) {
    std::printf("first touch of fresh memory: %.2f us per page fault\n", pageFaultMicroseconds());
    struct Variant {
        const char* name;
        bool warm;
    } variants[] = {{"fresh", false}, {"warmed up", true}};
    for (const Variant& v : variants) {
        int32_t status = 0;
        const double madeAt = Uptime::now();
        const long faultsBefore = pageFaults();
        auto encoder = HevcEncoder::create({gWidth, gHeight, true, 0}, &status);
        if (!encoder || !prepareEncoder(*encoder, false)) return;
        const double openMs = (Uptime::now() - madeAt) * 1000;
        const long openFaults = pageFaults() - faultsBefore;
        double warmMs = 0;
        long warmFaults = 0;
        if (v.warm) {
            const double at = Uptime::now();
            const long before = pageFaults();
            encoder->warmUp(painter.picture(1000));
            warmMs = (Uptime::now() - at) * 1000;
            warmFaults = pageFaults() - before;
        }
        std::printf("session start, %s: open %.0f ms (%ld page faults)", v.name, openMs, openFaults);
        if (v.warm) std::printf(", warm-up %.0f ms (%ld)", warmMs, warmFaults);
        std::printf("; pictures ms (page faults):");
        const auto period = std::chrono::microseconds(1000000 / 60);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 8; ++i) {
            const long before = pageFaults();
            const double at = Uptime::now();
            (void)encoder->encode(painter.picture(i), Uptime::now(), false, nullptr);
            std::printf(" %.0f (%ld)", (Uptime::now() - at) * 1000, pageFaults() - before);
            next += period;
            std::this_thread::sleep_until(next);
        }
        std::printf("\n");
        encoder->invalidate();
    }
}

// The x265 sessions the program's capture makes, each wrapped to note when it was asked for, made,
// warmed up, and its first pictures (encode start and end, uptime seconds).
struct SessionTimes {
    double asked = 0, prepared = 0, warmStart = 0, warmEnd = 0;
    std::vector<std::pair<double, double>> pictures;  // the first few
    std::vector<long> pictureFaults;                   // page faults of the process during each of them
    // Pictures after the first 30, once the encoder runs at its own pace: to judge a switch against.
    std::atomic<int> encoded{0}, steadyCount{0}, steadySamples{0};
    std::atomic<double> steadyMsSum{0}, steadyConvertMsSum{0}, steadyKbSum{0};
};

class TimedSession final : public HevcCompressionSession {
public:
    TimedSession(std::unique_ptr<HevcCompressionSession> inner, std::shared_ptr<SessionTimes> times)
        : inner_(std::move(inner)), times_(std::move(times)) {}
    bool setProfile(HevcProfile profile) override { return inner_->setProfile(profile); }
    bool setMaxKeyFrameInterval(int frames, double seconds) override { return inner_->setMaxKeyFrameInterval(frames, seconds); }
    bool setExpectedFrameRate(int fps) override { return inner_->setExpectedFrameRate(fps); }
    bool setAverageBitRate(int64_t bitsPerSecond) override { return inner_->setAverageBitRate(bitsPerSecond); }
    bool setDataRateLimit(int64_t bytes, double perSeconds) override { return inner_->setDataRateLimit(bytes, perSeconds); }
    int32_t prepare() override {
        const int32_t status = inner_->prepare();
        times_->prepared = Uptime::now();
        return status;
    }
    int32_t encode(const PixelBufferPtr& image, double pts, bool forceKeyframe, OutputHandler handler) override {
        const double at = Uptime::now();
        const long faults = pageFaults();
        const bool steady = times_->encoded >= 30;
        auto counted = [times = times_, steady, handler = std::move(handler)](int32_t status, const HevcEncodedSample* sample) {
            if (steady && sample) {
                times->steadyConvertMsSum = times->steadyConvertMsSum + sample->convertSeconds * 1000;
                times->steadyKbSum = times->steadyKbSum + double(sample->data.size()) / 1000;
                ++times->steadySamples;
            }
            if (handler) handler(status, sample);
        };
        const int32_t status = inner_->encode(image, pts, forceKeyframe, std::move(counted));
        if (times_->pictures.size() < 8) {
            times_->pictures.emplace_back(at, Uptime::now());
            times_->pictureFaults.push_back(pageFaults() - faults);
        }
        if (times_->encoded++ >= 30) {
            times_->steadyMsSum = times_->steadyMsSum + (Uptime::now() - at) * 1000;
            ++times_->steadyCount;
        }
        return status;
    }
    void warmUp(const PixelBufferPtr& image) override {
        times_->warmStart = Uptime::now();
        inner_->warmUp(image);
        times_->warmEnd = Uptime::now();
    }
    void setBackground(bool background) override { inner_->setBackground(background); }
    void invalidate() override { inner_->invalidate(); }

private:
    std::unique_ptr<HevcCompressionSession> inner_;
    std::shared_ptr<SessionTimes> times_;
};

// Merged changes in [from, from + 1 s): screen changes painted less packets sent.
long mergedInSecond(const Painter& painter, const std::vector<double>& packets, double from) {
    long painted = 0;
    for (const Paint& paint : painter.paintTimes()) painted += paint.end >= from && paint.end < from + 1;
    const long sent = std::count_if(packets.begin(), packets.end(), [&](double t) { return t >= from && t < from + 1; });
    return std::max(0L, painted - sent);
}

// The program's capture on this screen: stream start to first packet with the times of its steps, then
// merged changes in seconds without a change, and in the second before and after each quality change.
void qualityChanges(const std::string& display, const Painter& painter, int changes) {
    std::shared_ptr<DisplaySystem> displays = DisplaySystem::create(display);
    if (!displays) return;
    DisplayTarget::setDisplaySystem(displays);
    auto services = std::make_shared<CaptureServices>(*CaptureServicesFactory::makeDefault(displays, display));
    std::mutex sessionsLock;
    std::vector<std::shared_ptr<SessionTimes>> sessions;
    services->hevc = [real = services->hevc, &sessionsLock, &sessions](const HevcSessionSpec& spec, int32_t* status)
        -> std::unique_ptr<HevcCompressionSession> {
        auto times = std::make_shared<SessionTimes>();
        times->asked = Uptime::now();
        auto inner = real(spec, status);
        if (!inner) return nullptr;
        std::lock_guard<std::mutex> guard(sessionsLock);
        sessions.push_back(times);
        return std::make_unique<TimedSession>(std::move(inner), times);
    };
    CaptureEngine::setServices(services);
    auto session = [&](size_t i) {
        std::lock_guard<std::mutex> guard(sessionsLock);
        return i < sessions.size() ? sessions[i] : nullptr;
    };
    std::mutex lock;
    std::vector<double> packets;
    SessionCaptureSettings settings;
    settings.fps = 60;
    settings.bitrate = {20, 100};
    settings.maxLongEdge = 1920;
    SessionCaptureCallbacks callbacks;
    callbacks.onFrame = [&](Bytes, bool) {
        const double now = Uptime::now();
        std::lock_guard<std::mutex> guard(lock);
        packets.push_back(now);
    };
    auto packetTimes = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return packets;
    };
    SessionCapturePtr capture = makeEngineCapture(settings, std::move(callbacks));
    std::atomic<double> startedAt{Uptime::now()}, runningAt{0};
    capture->start([&runningAt](bool) { runningAt = Uptime::now(); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::vector<double> early = packetTimes();
    const double firstPacket = early.empty() ? 0 : early.front();
    auto ms = [](double from, double to) { return to > 0 ? (to - from) * 1000 : -1.0; };
    std::printf("quality change (program's capture): stream start -> first packet %.0f ms", ms(startedAt, firstPacket));
    if (auto first = session(0); first && !first->pictures.empty()) {
        std::printf(" (encoder asked for at +%.0f, made +%.0f; start done +%.0f; first picture encoded +%.0f..+%.0f ms)",
                    ms(startedAt, first->asked), ms(startedAt, first->prepared), ms(startedAt, runningAt),
                    ms(startedAt, first->pictures[0].first), ms(startedAt, first->pictures[0].second));
        std::printf("; its first pictures ms:");
        for (const auto& [from, to] : first->pictures) std::printf(" %.0f", (to - from) * 1000);
        // How much of the first picture was the first touch of x265's memory.
        const double faultUs = pageFaultMicroseconds();
        const long faults = first->pictureFaults.front();
        std::printf("\n  first picture: %ld page faults of the process, at %.2f us each about %.0f ms of its %.0f ms",
                    faults, faultUs, double(faults) * faultUs / 1000,
                    (first->pictures[0].second - first->pictures[0].first) * 1000);
    }
    std::printf("\n");

    // The machine's own rate of merged changes with nothing changing, to judge the changes against.
    const double quietFrom = Uptime::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<double> all = packetTimes();
    double quietSum = 0;
    std::printf("  no change: merged changes per second");
    for (int i = 0; i < 3; ++i) {
        const long merged = mergedInSecond(painter, all, quietFrom + i);
        quietSum += merged;
        std::printf(" %ld", merged);
    }
    std::printf("\n");
    double beforeSum = 0, afterSum = 0;
    for (int i = 0; i < changes; ++i) {
        const int edge = i % 2 == 0 ? 1600 : 1920;
        const double at = Uptime::now();
        std::atomic<int> answered{-1};
        std::atomic<double> answeredAt{0};
        capture->updateQuality(60, settings.bitrate, edge, [&answered, &answeredAt](bool ok) {
            answeredAt = Uptime::now();
            answered = ok ? 1 : 0;
        });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        all = packetTimes();
        const long before = mergedInSecond(painter, all, at - 1);
        const long after = mergedInSecond(painter, all, at);
        beforeSum += before;
        afterSum += after;
        double gap = 0, gapAt = 0, last = at;
        std::string gaps;  // every gap of more than two frame intervals, where it began and how long
        for (double t : all) {
            if (t < at || t >= at + 1) continue;
            if (t - last > gap) {
                gap = t - last;
                gapAt = last;
            }
            if (t - last > 2.5 * kPaintPeriod) {
                gaps += " " + std::to_string(std::lround((t - last) * 1000)) + "@+" + std::to_string(std::lround((last - at) * 1000));
            }
            last = t;
        }
        std::printf("  to long edge %d (%s after %.0f ms): changes merged in the second after %ld (before %ld), "
                    "longest gap between packets %.0f ms from %+.0f ms\n",
                    edge, answered == 1 ? "applied" : "refused", (answeredAt - at) * 1000, after, before, gap * 1000,
                    (gapAt - at) * 1000);
        std::printf("    gaps over 40 ms (ms@from):%s\n", gaps.empty() ? " none" : gaps.c_str());
        if (auto fresh = session(static_cast<size_t>(i) + 1); fresh && !fresh->pictures.empty()) {
            std::printf("    new encoder made +%.0f ms, warmed +%.0f..+%.0f ms; its first pictures ms:", ms(at, fresh->prepared),
                        ms(at, fresh->warmStart), ms(at, fresh->warmEnd));
            for (const auto& [from, to] : fresh->pictures) std::printf(" %.0f@%+.0f", (to - from) * 1000, ms(at, from));
            std::printf("\n");
            // The encoder it replaced, at its own pace: what the screen's changes cost at the old size.
            const auto old = session(static_cast<size_t>(i));
            if (old && old->steadyCount > 0 && old->steadySamples > 0) {
                const double samples = old->steadySamples;
                std::printf("    the encoder it replaced, after its first 30 pictures: %.1f ms per picture (%.1f converting), "
                            "%.1f kB\n", old->steadyMsSum / old->steadyCount, old->steadyConvertMsSum / samples,
                            old->steadyKbSum / samples);
            }
        }
    }
    if (changes > 0) {
        std::printf("  merged changes per second: no change %.1f, second before a change %.1f, second after %.1f "
                    "(the switch's own: %+.1f against the second before)\n",
                    quietSum / 3, beforeSum / changes, afterSum / changes, (afterSum - beforeSum) / changes);
    }
    capture->endCapture(false);
    capture.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CaptureEngine::setServices(nullptr);
    DisplayTarget::setDisplaySystem(nullptr);
}

double memcpyMs() {
    std::vector<uint8_t> a(static_cast<size_t>(gWidth) * gHeight * 4, 1), b(a.size());
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        const double t = Uptime::now();
        std::memcpy(b.data(), a.data(), a.size());
        times.push_back((Uptime::now() - t) * 1000);
        a[static_cast<size_t>(i)] = b[static_cast<size_t>(i) + 1];
    }
    return percentile(times, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    std::string display = argc > 1 ? argv[1] : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    const int frames = argc > 2 ? std::atoi(argv[2]) : 240;
    FILE* csv = argc > 3 && argv[3][0] ? std::fopen(argv[3], "w") : nullptr;
    const std::string only = argc > 4 ? argv[4] : "";
    if (only == "gnome") {
        double load[1] = {0};
        getloadavg(load, 1);
        std::printf("capture_encode GNOME comparison, %d frames per case, load average %.1f\n", frames, load[0]);
        gnomeComparison(display, frames);
        return 0;
    }
    Painter painter(display);
    if (!painter.ok()) {
        std::fprintf(stderr, "cannot open X display '%s'\n", display.c_str());
        return 1;
    }
    painter.start();
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("capture_encode %dx%d, %d frames per case, %u hardware threads, load average %.1f\n", gWidth, gHeight,
                frames, std::thread::hardware_concurrency(), load[0]);
    std::printf("memcpy of one BGRA frame (8.3 MB): p50 %.2f ms\n", memcpyMs());
    struct Case {
        const char* name;
        bool main444;
        int threads;
    } cases[] = {{"4:2:0 all cores", false, 0}, {"4:4:4 all cores", true, 0}, {"4:2:0 2 threads", false, 2},
                 {"4:4:4 2 threads", true, 2}};
    std::printf("%-16s %15s %15s %15s %17s %9s\n", "case (ms p50/p95)", "capture", "convert", "encode",
                "capture->packet", "kB/frame");
    bool ran420 = false, ran444 = false;
    Comparison ours;
    for (const Case& c : cases) {
        if (std::string(c.name).find(only) == std::string::npos) continue;
        (c.main444 ? ran444 : ran420) = true;
        if (csv) std::fprintf(csv, "# %s\n", c.name);
        Samples s = run(*ScreenCapturer::createX11(display), painter, c.main444, c.threads, frames, csv);
        if (s.frames == 0) {
            std::printf("%-16s failed\n", c.name);
            continue;
        }
        printRow(c.name, s);
        std::printf("memcpy of one BGRA frame, same run: p50 %.2f ms\n", memcpyMs());
        if (!c.main444 && c.threads == 0) {
            ours.ran = true;
            ours.changesPerSecond = static_cast<double>(s.timeline.size()) / s.wallSeconds;
            ours.cpuMsPerFrame = s.cpuSeconds / static_cast<double>(s.timeline.size()) * 1000;
            std::printf("ours over %.1f s (set-up included): %.1f changes/s delivered, CPU %.2f s = %.1f ms per "
                        "delivered change\n",
                        s.wallSeconds, ours.changesPerSecond, s.cpuSeconds, ours.cpuMsPerFrame);
        }
    }
    if (std::string("ffmpeg").find(only) != std::string::npos || ours.ran) {
        const Comparison theirs = ffmpegPipeline(display, painter, ours.ran ? std::max(5.0, frames / 60.0) : 10.0);
        if (theirs.ran && ours.ran) {
            std::printf("ours against ffmpeg: %.2fx the changes delivered, %.2fx the CPU per delivered change\n",
                        ours.changesPerSecond / std::max(0.1, theirs.changesPerSecond),
                        ours.cpuMsPerFrame / std::max(0.001, theirs.cpuMsPerFrame));
        }
    }
    if (std::string("quality change").find(only) != std::string::npos) qualityChanges(display, painter, 4);
    painter.stop();
    if (std::string("session start").find(only) != std::string::npos) sessionStart(painter);
    if (ran420) encoderAlone(painter, false, frames);
    if (ran444) encoderAlone(painter, true, frames);
    if (csv) std::fclose(csv);
    return 0;
}
