// Capture → colour conversion → HEVC encode at 1920×1080 on a live X server, per frame, with the
// screen changing every frame: p50/p95 of each stage and of capture-to-packet, for 4:2:0 and 4:4:4,
// with all cores and with 2 threads, beside a memcpy of one frame measured in the same run.
//
// Run by hand against an X server of at least 1920×1080 (scripts/services/xvfb.sh starts one):
//   build/bench/capture_encode [display] [frames]

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Uptime.h"
#include "Platform/Media/HevcEncoder.h"
#include "Platform/X11/ScreenCapturer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Samples {
    std::vector<double> capture, convert, encode, total;
    size_t bytes = 0;
    int frames = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Repaints the screen with a moving UI-like pattern as fast as the server takes it.
class Painter {
public:
    explicit Painter(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (!display_) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        const int wide = kWidth * 2;
        image_ = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24, ZPixmap, 0,
                              static_cast<char*>(std::malloc(static_cast<size_t>(wide) * kHeight * 4)), wide, kHeight, 32, 0);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < wide; ++x) {
                const bool check = ((x / 24) + (y / 24)) % 2 == 0;
                const uint32_t text = (y % 14 < 2 || x % 7 == 0) ? 0x202020 : 0xF4F4F4;
                XPutPixel(image_, x, y, y < kHeight / 2 ? (check ? 0x3366CC : 0xEEDD22) ^ (x & 0xFF) : text);
            }
        }
        XSync(display_, False);
    }
    ~Painter() {
        stop();
        if (!display_) return;
        XDestroyImage(image_);
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    long paints() const { return paints_; }
    void start() {
        thread_ = std::thread([this] {
            int shift = 0;
            // 60 changes a second on a fixed clock: the time a paint takes does not slow the rate, and
            // a late paint is not made up for with a burst.
            const auto period = std::chrono::microseconds(1000000 / 60);
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                XPutImage(display_, window_, gc_, image_, (shift += 16) % kWidth, 0, 0, 0, kWidth, kHeight);
                XSync(display_, False);
                ++paints_;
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
    Display* display_;
    Window window_ = 0;
    GC gc_ = nullptr;
    XImage* image_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> paints_{0};
};

Samples run(const std::string& display, const Painter& painter, bool main444, int threads, int frames) {
    Samples s;
    int32_t status = 0;
    auto encoder = HevcEncoder::create({kWidth, kHeight, true, threads}, &status);
    if (!encoder || !encoder->setProfile(main444 ? HevcProfile::main444 : HevcProfile::main)) return s;
    (void)encoder->setMaxKeyFrameInterval(480, 8);
    (void)encoder->setExpectedFrameRate(60);
    (void)encoder->setAverageBitRate(20'000'000);
    (void)encoder->setDataRateLimit(11'250'000, 1);
    if (encoder->prepare() != 0) return s;

    auto capturer = ScreenCapturer::createX11(display);
    auto queue = DispatchQueue::create("corvex.capture");
    std::mutex lock;
    std::condition_variable done;
    ScreenStreamConfiguration configuration{kWidth, kHeight, 1.0 / 60, 6, false};
    auto stream = capturer->makeStream(
        DisplayRect{0, 0, kWidth, kHeight}, configuration, queue,
        [&](ScreenFrame frame) {
            if (frame.status != ScreenFrameStatus::complete) return;
            const double captured = frame.pts;
            (void)encoder->encode(frame.image, frame.pts, false, [&](int32_t st, const HevcEncodedSample* sample) {
                if (st != 0 || !sample) return;
                std::lock_guard<std::mutex> guard(lock);
                if (s.frames >= frames) return;
                s.capture.push_back(frame.captureSeconds * 1000);
                s.convert.push_back(sample->convertSeconds * 1000);
                s.encode.push_back(sample->encodeSeconds * 1000);
                s.total.push_back((Uptime::now() - captured + frame.captureSeconds) * 1000);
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
    const double began = Uptime::now();
    const long paintsBefore = painter.paints();
    {
        std::unique_lock<std::mutex> guard(lock);
        done.wait_for(guard, std::chrono::seconds(60), [&] { return s.frames >= frames; });
    }
    const double seconds = Uptime::now() - began;
    const long painted = painter.paints() - paintsBefore;
    stream->stop();
    queue->sync([] {});
    encoder->invalidate();
    std::printf("  delivered %.1f frames/s of %.1f screen changes/s over %.1f s\n", s.frames / seconds,
                painted / seconds, seconds);
    return s;
}

double memcpyMs() {
    std::vector<uint8_t> a(static_cast<size_t>(kWidth) * kHeight * 4, 1), b(a.size());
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
    Painter painter(display);
    if (!painter.ok()) {
        std::fprintf(stderr, "cannot open X display '%s'\n", display.c_str());
        return 1;
    }
    painter.start();
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("capture_encode %dx%d, %d frames per case, %u hardware threads, load average %.1f\n", kWidth, kHeight,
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
    for (const Case& c : cases) {
        Samples s = run(display, painter, c.main444, c.threads, frames);
        if (s.frames == 0) {
            std::printf("%-16s failed\n", c.name);
            continue;
        }
        std::printf("%-16s %7.2f/%6.2f %7.2f/%6.2f %7.2f/%6.2f %8.2f/%7.2f %9.1f\n", c.name, percentile(s.capture, 0.5),
                    percentile(s.capture, 0.95), percentile(s.convert, 0.5), percentile(s.convert, 0.95),
                    percentile(s.encode, 0.5), percentile(s.encode, 0.95), percentile(s.total, 0.5),
                    percentile(s.total, 0.95), s.bytes / 1024.0 / s.frames);
        std::printf("memcpy of one BGRA frame, same run: p50 %.2f ms\n", memcpyMs());
    }
    painter.stop();
    return 0;
}
