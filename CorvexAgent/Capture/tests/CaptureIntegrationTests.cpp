// The capture engine on the Xvfb server the test script starts, with the real X11 capture and x265:
// a pattern drawn on the screen comes back through FFmpeg's HEVC decoder at high fidelity (4:2:0 and
// 4:4:4), a bitrate change applies to the running stream, and a still screen sends only the idle key
// frame and the refinement.

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "Platform/Media/HevcEncoder.h"
#include "Platform/Media/PictureMemory.h"

#include <gtest/gtest.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <future>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

// Xlib last: its macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;

// Screen content with what remote desktops show: flat areas, gradients, sharp edges and thin lines.
uint32_t patternPixel(int x, int y, int shift) {
    const int xs = x + shift;
    uint8_t r, g, b;
    if (y < 360) {
        r = static_cast<uint8_t>(xs * 255 / 1920);
        g = static_cast<uint8_t>(y * 255 / 360);
        b = static_cast<uint8_t>(255 - r);
    } else if (y < 720) {
        const bool check = ((xs / 32) + (y / 32)) % 2 == 0;
        r = check ? 230 : 30;
        g = check ? 200 : 60;
        b = check ? 40 : 160;
    } else {
        const bool line = (y % 12 == 0) || (xs % 96 < 3);
        r = g = b = line ? 20 : 245;
    }
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

// A full-screen override-redirect window the test paints with the pattern.
class PatternWindow {
public:
    explicit PatternWindow(const std::string& name) {
        display_ = XOpenDisplay(name.c_str());
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        XWindowAttributes root;
        XGetWindowAttributes(display_, DefaultRootWindow(display_), &root);
        width_ = std::min(root.width, 1920);
        height_ = std::min(root.height, 1080);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width_),
                                static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect, &attributes);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        // The pattern once, wide enough for every shift: painting is then one image transfer.
        const int wide = width_ + kShiftPeriod;
        image_ = XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0,
                              static_cast<char*>(std::malloc(static_cast<size_t>(wide) * height_ * 4)),
                              static_cast<unsigned>(wide), static_cast<unsigned>(height_), 32, 0);
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < wide; ++x) XPutPixel(image_, x, y, patternPixel(x, y, 0));
        }
        XSync(display_, False);
    }
    ~PatternWindow() {
        if (!display_) return;
        if (image_) XDestroyImage(image_);
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ && image_; }

    static constexpr int kShiftPeriod = 1920;

    void paint(int shift) {
        XPutImage(display_, window_, gc_, image_, shift % kShiftPeriod, 0, 0, 0, static_cast<unsigned>(width_),
                  static_cast<unsigned>(height_));
        XSync(display_, False);
    }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
    GC gc_ = nullptr;
    XImage* image_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

// Decodes the engine's output with FFmpeg's software HEVC decoder.
class Decoder {
public:
    explicit Decoder(const VideoConfig& config) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        ctx_ = avcodec_alloc_context3(codec);
        const Bytes hvcC = HevcFormat::makeHvcC({config.vps, config.sps, config.pps});
        ctx_->extradata = static_cast<uint8_t*>(av_mallocz(hvcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(hvcC.begin(), hvcC.end(), ctx_->extradata);
        ctx_->extradata_size = static_cast<int>(hvcC.size());
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        opened_ = avcodec_open2(ctx_, codec, nullptr) == 0;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    bool opened() const { return opened_; }

    // Decodes one wire frame; the BGRA picture when one came out.
    std::optional<std::vector<uint8_t>> decode(const Bytes& wire) {
        const size_t header = 14;
        if (wire.size() <= header) return std::nullopt;
        av_new_packet(packet_, static_cast<int>(wire.size() - header));
        std::copy(wire.begin() + header, wire.end(), packet_->data);
        const int sent = avcodec_send_packet(ctx_, packet_);
        av_packet_unref(packet_);
        if (sent < 0) return std::nullopt;
        if (avcodec_receive_frame(ctx_, frame_) < 0) return std::nullopt;
        width = frame_->width;
        height = frame_->height;
        format = static_cast<AVPixelFormat>(frame_->format);
        // FFmpeg names full-range planar YUV "YUVJ"; read it as the plain format with full range.
        fullRange = frame_->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ444P;
        if (format == AV_PIX_FMT_YUVJ420P) format = AV_PIX_FMT_YUV420P;
        if (format == AV_PIX_FMT_YUVJ444P) format = AV_PIX_FMT_YUV444P;
        SwsContext* sws = sws_getContext(width, height, format, width, height, AV_PIX_FMT_BGRA,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        const int* c709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(sws, c709, fullRange ? 1 : 0, c709, 1, 0, 1 << 16, 1 << 16);
        // Converted into memory with the scaler's room, then packed.
        const int stride = PictureMemory::stride(width * 4);
        PictureMemory::Block block = PictureMemory::allocate(PictureMemory::bytes(stride, height));
        uint8_t* dst[4] = {block.get(), nullptr, nullptr, nullptr};
        int dstStride[4] = {stride, 0, 0, 0};
        sws_scale(sws, frame_->data, frame_->linesize, 0, height, dst, dstStride);
        sws_freeContext(sws);
        av_frame_unref(frame_);
        std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
        for (int y = 0; y < height; ++y) {
            std::copy_n(block.get() + static_cast<size_t>(y) * stride, width * 4, bgra.data() + static_cast<size_t>(y) * width * 4);
        }
        return bgra;
    }

    int width = 0;
    int height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool fullRange = false;

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool opened_ = false;
};

double psnr(const std::vector<uint8_t>& bgra, int width, int height, int shift) {
    double squared = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t expected = patternPixel(x, y, shift);
            const uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
            const int db = p[0] - static_cast<int>(expected & 0xFF);
            const int dg = p[1] - static_cast<int>((expected >> 8) & 0xFF);
            const int dr = p[2] - static_cast<int>((expected >> 16) & 0xFF);
            squared += db * db + dg * dg + dr * dr;
        }
    }
    const double mse = squared / (3.0 * width * height);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Output {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<VideoConfig> configs;
    std::vector<std::pair<Bytes, bool>> frames;
    std::vector<std::chrono::steady_clock::time_point> arrivals;  // one per frame
    std::vector<CaptureFailure> failures;

    bool waitForFrames(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout, [&] { return frames.size() >= count || !failures.empty(); }) &&
               failures.empty();
    }
};

class CaptureIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        const char* name = std::getenv("ORVANE_TEST_DISPLAY");
        ASSERT_TRUE(name) << "ORVANE_TEST_DISPLAY is not set: run through scripts/test (it starts Xvfb)";
        display_ = name;
        std::shared_ptr<DisplaySystem> displays = DisplaySystem::create(display_);
        ASSERT_TRUE(displays) << "no RandR display system on " << display_;
        DisplayTarget::setDisplaySystem(displays);
        DisplayTarget::setSelectedID(std::nullopt);
        auto services = std::make_shared<CaptureServices>();
        services->displays = displays;
        services->screens = ScreenCapturer::createX11(display_);
        services->hevc = HevcEncoder::factory();
        CaptureEngine::setServices(services);
        window_ = std::make_unique<PatternWindow>(display_);
        ASSERT_TRUE(window_->ok());
        window_->paint(0);
    }
    void TearDown() override {
        if (engine_) engine_->endCapture(false);
        engine_.reset();
        std::this_thread::sleep_for(100ms);  // let the video queue finish the stop
        CaptureEngine::setServices(nullptr);
        DisplayTarget::setDisplaySystem(nullptr);
        window_.reset();
    }

    void startEngine(bool chroma444, EncoderBitrate bitrate = {20, 20}) {
        CaptureEngine::Settings settings;
        settings.fps = 60;
        settings.bitrate = bitrate;
        settings.maxLongEdge = 1920;
        settings.chroma444 = chroma444;
        CaptureEngine::Callbacks callbacks;
        callbacks.onFailure = [this](const CaptureFailure& f) {
            std::lock_guard<std::mutex> guard(out_.lock);
            out_.failures.push_back(f);
            out_.changed.notify_all();
        };
        callbacks.onConfig = [this](const VideoConfig& c) {
            std::lock_guard<std::mutex> guard(out_.lock);
            out_.configs.push_back(c);
        };
        callbacks.onFrame = [this](Bytes b, bool key) {
            std::lock_guard<std::mutex> guard(out_.lock);
            out_.frames.emplace_back(std::move(b), key);
            out_.arrivals.push_back(std::chrono::steady_clock::now());
            out_.changed.notify_all();
        };
        engine_ = CaptureEngine::make(settings, callbacks, DispatchQueue::create("corvex.capture"),
                                      DispatchQueue::create("corvex.capture.audio"));
        std::promise<bool> started;
        engine_->start(std::nullopt, [&started](bool ok) { started.set_value(ok); });
        ASSERT_TRUE(started.get_future().get()) << "capture did not start";
    }

    std::string display_;
    std::unique_ptr<PatternWindow> window_;
    std::shared_ptr<CaptureEngine> engine_;
    Output out_;
};

}  // namespace

TEST_F(CaptureIntegration, DrawnPatternDecodesFaithfullyAndAStillScreenSendsOnlyTheIdleFrames) {
    for (bool chroma444 : {false, true}) {
        SCOPED_TRACE(chroma444 ? "4:4:4" : "4:2:0");
        out_.frames.clear();
        out_.configs.clear();
        startEngine(chroma444);
        ASSERT_TRUE(out_.waitForFrames(1, 5s));
        // Still screen: the first picture, then one idle key frame (> 0.4 s) and one refinement (> 1.2 s),
        // then nothing more. Waiting for the third frame instead of a fixed time keeps a busy machine's
        // slow encodes from failing the test; the second after it shows that no further frame follows.
        EXPECT_TRUE(out_.waitForFrames(3, 15s)) << "the idle key frame and the refinement did not arrive";
        std::this_thread::sleep_for(1000ms);
        engine_->endCapture(false);
        std::this_thread::sleep_for(100ms);
        std::lock_guard<std::mutex> guard(out_.lock);
        ASSERT_EQ(out_.frames.size(), 3u) << "a still screen sends the idle key frame and the refinement only";
        for (const auto& [bytes, key] : out_.frames) EXPECT_TRUE(key);
        ASSERT_EQ(out_.configs.size(), 1u);
        EXPECT_EQ(out_.configs[0].width, window_->width());

        Decoder decoder(out_.configs[0]);
        ASSERT_TRUE(decoder.opened());
        std::vector<double> quality;
        for (const auto& [bytes, key] : out_.frames) {
            auto picture = decoder.decode(bytes);
            ASSERT_TRUE(picture) << "the decoder refused a frame";
            quality.push_back(psnr(*picture, decoder.width, decoder.height, 0));
        }
        EXPECT_EQ(decoder.format, chroma444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P);
        EXPECT_TRUE(decoder.fullRange) << "the stream says full range, as the conversion made it";
        EXPECT_GE(quality[0], 35.0);
        EXPECT_GE(quality[2], quality[0] - 0.5) << "the refinement is at least as sharp";
        RecordProperty(chroma444 ? "psnr444" : "psnr420", std::to_string(quality[0]) + "/" + std::to_string(quality[2]));
        std::printf("%s PSNR: first %.2f dB, idle %.2f dB, refinement %.2f dB\n", chroma444 ? "4:4:4" : "4:2:0",
                    quality[0], quality[1], quality[2]);
        engine_.reset();
    }
}

TEST_F(CaptureIntegration, LiveBitrateChangeKeepsTheStream) {
    startEngine(false, {20, 100});
    ASSERT_TRUE(out_.waitForFrames(1, 5s));
    int shift = 0;
    // Keeps the screen moving until `count` more pictures came out (a loaded machine encodes slowly).
    auto paintUntil = [this, &shift](size_t count) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> guard(out_.lock);
                if (out_.frames.size() >= count) return true;
            }
            window_->paint(shift += 8);
            std::this_thread::sleep_for(30ms);
        }
        return false;
    };
    // Bits per second of the delta pictures that came out from `from` to `to`. The rate control
    // budgets time, not pictures: a loaded machine that encodes fewer pictures may make each larger.
    auto deltaBitRate = [this](size_t from, size_t to) {
        std::lock_guard<std::mutex> guard(out_.lock);
        to = std::min(to, out_.frames.size());
        if (to < from + 2) return 0.0;
        double bits = 0;
        for (size_t i = from + 1; i < to; ++i) {
            if (!out_.frames[i].second) bits += 8.0 * double(out_.frames[i].first.size());
        }
        const double seconds = std::chrono::duration<double>(out_.arrivals[to - 1] - out_.arrivals[from]).count();
        return seconds > 0 ? bits / seconds : 0.0;
    };
    ASSERT_TRUE(paintUntil(12));
    const double high = deltaBitRate(1, 12);

    std::promise<bool> applied;
    engine_->updateBitrate({2, 2}, [&applied](bool ok) { applied.set_value(ok); });
    ASSERT_TRUE(applied.get_future().get());
    size_t mark;
    {
        std::lock_guard<std::mutex> guard(out_.lock);
        mark = out_.frames.size();
    }
    ASSERT_TRUE(paintUntil(mark + 16));
    const double low = deltaBitRate(mark + 4, mark + 16);  // rate control needs a few frames to follow
    engine_->endCapture(false);
    std::this_thread::sleep_for(100ms);

    std::lock_guard<std::mutex> guard(out_.lock);
    ASSERT_EQ(out_.configs.size(), 1u) << "a bitrate change is not a new stream";
    // The whole run, before and after the change, is one stream for one decoder.
    Decoder decoder(out_.configs[0]);
    ASSERT_TRUE(decoder.opened());
    for (size_t i = 0; i < out_.frames.size(); ++i) {
        EXPECT_TRUE(decoder.decode(out_.frames[i].first)) << "frame " << i;
    }
    EXPECT_GT(high, 0);
    EXPECT_GT(low, 0);
    // A tenth of the rate: the stream after the change is at most half as fast, or within the new rate
    // with room for the rate control's catching up. (A machine that encodes so few pictures that the
    // moving screen needs less than the new rate cannot show the cut here; the encoder's own tests
    // show it with given picture times.)
    EXPECT_TRUE(low * 2 < high || low < 2e6 * 1.5) << "high " << high << " bit/s, low " << low << " bit/s";
    RecordProperty("deltaBitRate", std::to_string(int64_t(high)) + " -> " + std::to_string(int64_t(low)));
    std::printf("delta pictures: %.2f Mbit/s at 20 Mbit/s, %.2f Mbit/s at 2 Mbit/s\n", high / 1e6, low / 1e6);
}
