// The GNOME screen capturer against a real headless GNOME compositor: a Wayland client paints known
// colours, and the captured pictures show them; a repaint arrives as a new picture with its change.
// Our virtual display is captured from the stream that keeps it alive, showing the client moved there.

#include "Platform/Core/Uptime.h"
#include "Platform/Gnome/GnomeDisplaySystem.h"
#include "Platform/Gnome/GnomeScreenCapturer.h"
#include "Platform/Gnome/testing/GnomeDesktopTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

Rgb pixelAt(const PixelBuffer& image, int x, int y) {
    const uint8_t* p = image.data + static_cast<size_t>(y) * image.stride + static_cast<size_t>(x) * 4;
    return Rgb{p[2], p[1], p[0]};  // BGRx
}

// Frames of one stream, kept for the test to wait on.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<ScreenFrame> frames;
    std::vector<CaptureStreamError> stops;

    // Waits for a complete frame whose centre shows `colour`; its arrival time (uptime) or a negative
    // value when none came within `seconds`.
    double awaitColour(Rgb colour, double seconds, ScreenFrame* found = nullptr) {
        std::unique_lock<std::mutex> guard(lock);
        size_t seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            for (; seen < frames.size(); ++seen) {
                const ScreenFrame& frame = frames[seen];
                if (frame.status != ScreenFrameStatus::complete || !frame.image) continue;
                const PixelBuffer& image = *frame.image;
                if (pixelAt(image, image.sourceWidth / 2, image.sourceHeight / 2) == colour) {
                    if (found) *found = frame;
                    return frame.pts;
                }
            }
            if (changed.wait_until(guard, deadline) == std::cv_status::timeout && seen == frames.size()) return -1;
        }
    }
};

class GnomeCapture : public GnomeDesktopTest {
protected:
    void SetUp() override {
        GnomeDesktopTest::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(client_.start(&error)) << error;
    }

    std::unique_ptr<ScreenStream> startStream(Recorder& recorder, DisplayRect region = DisplayRect{0, 0, 1280, 800},
                                              std::shared_ptr<GnomeVirtualMonitors> virtuals = GnomeVirtualMonitors::shared(),
                                              std::shared_ptr<GnomeCursorProbe> cursor = nullptr) {
        capturer_ = std::make_unique<GnomeScreenCapturer>(desktop_, std::move(virtuals), std::move(cursor));
        auto stream = capturer_->makeStream(
            region, ScreenStreamConfiguration{region.width, region.height, 1.0 / 60, 6, false},
            DispatchQueue::create("corvex.capture"),
            [&recorder](ScreenFrame frame) {
                std::lock_guard<std::mutex> guard(recorder.lock);
                recorder.frames.push_back(std::move(frame));
                recorder.changed.notify_all();
            },
            [&recorder](const CaptureStreamError& error) {
                std::lock_guard<std::mutex> guard(recorder.lock);
                recorder.stops.push_back(error);
                recorder.changed.notify_all();
            });
        CaptureStreamError error;
        EXPECT_TRUE(stream->start(&error)) << error.description;
        return stream;
    }

    GnomeTestDesktop::ColourClient client_;
    std::unique_ptr<ScreenCapturer> capturer_;
};

TEST_F(GnomeCapture, PicturesShowWhatTheClientPaintsAndEachRepaintArrivesWithItsChange) {
    std::string error;
    ASSERT_TRUE(client_.paint("#c81e3c", &error)) << error;
    Recorder recorder;
    auto stream = startStream(recorder);
    ASSERT_TRUE(stream);

    ScreenFrame first;
    ASSERT_GT(recorder.awaitColour(Rgb{0xc8, 0x1e, 0x3c}, 10, &first), 0) << "the painted colour never arrived";
    EXPECT_EQ(first.image->sourceWidth, 1280);
    EXPECT_EQ(first.image->sourceHeight, 800);
    EXPECT_EQ(first.image->width, 1280);

    // Each repaint: a new picture with the new colour, carrying the change.
    const std::vector<std::pair<std::string, Rgb>> colours = {
        {"#14a05a", Rgb{0x14, 0xa0, 0x5a}}, {"#2850dc", Rgb{0x28, 0x50, 0xdc}}, {"#f0f0f0", Rgb{0xf0, 0xf0, 0xf0}}};
    for (const auto& [name, rgb] : colours) {
        const double asked = Uptime::now();
        ASSERT_TRUE(client_.paint(name, &error)) << error;
        ScreenFrame frame;
        const double arrived = recorder.awaitColour(rgb, 5, &frame);
        ASSERT_GT(arrived, 0) << name << " never arrived";
        std::printf("capture: %s arrived %.1f ms after it was painted\n", name.c_str(), (arrived - asked) * 1000);
        if (frame.dirtyRects) {
            EXPECT_FALSE(frame.dirtyRects->empty()) << name << " came with no change";
        }
    }
    stream->stop();
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_TRUE(recorder.stops.empty());
}

TEST_F(GnomeCapture, AStillScreenReportsIdleAndStopsCleanly) {
    std::string error;
    ASSERT_TRUE(client_.paint("#336699", &error)) << error;
    Recorder recorder;
    auto stream = startStream(recorder);
    ASSERT_TRUE(stream);
    ASSERT_GT(recorder.awaitColour(Rgb{0x33, 0x66, 0x99}, 10), 0);
    {
        std::unique_lock<std::mutex> guard(recorder.lock);
        ASSERT_TRUE(recorder.changed.wait_for(guard, std::chrono::seconds(5), [&] {
            for (const auto& frame : recorder.frames) {
                if (frame.status == ScreenFrameStatus::idle) return true;
            }
            return false;
        })) << "a still screen never reported idle";
    }
    stream->stop();
    const size_t count = [&] {
        std::lock_guard<std::mutex> guard(recorder.lock);
        return recorder.frames.size();
    }();
    ASSERT_TRUE(client_.paint("#993366", &error)) << error;
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ(recorder.frames.size(), count) << "a frame arrived after stop";
}

TEST_F(GnomeCapture, OurVirtualDisplayIsCapturedFromItsOwnStreamAndItsCaptureEndsWithIt) {
    std::string error;
    auto displays = GnomeDisplaySystem::create(desktop_, &error);
    ASSERT_TRUE(displays) << error;
    VirtualDisplaySpec spec;
    spec.pixelWidth = 1024;
    spec.pixelHeight = 768;
    spec.refreshHz = 60;
    const std::optional<DisplayID> id = displays->createVirtualDisplay(spec);
    ASSERT_TRUE(id);
    const std::optional<DisplayDescription> ours = displays->display(*id);
    ASSERT_TRUE(ours);
    // The test client's window moves there, full screen, and paints: the capture gets its pictures
    // from the monitor's own stream, at the monitor's size.
    ASSERT_TRUE(client_.send("screen 1024x768"));
    ASSERT_FALSE(client_.awaitLine("on screen", 10000).empty()) << "the client never saw the virtual display";
    ASSERT_TRUE(client_.paint("#1e8c78", &error)) << error;
    Recorder recorder;
    auto stream = startStream(recorder, ours->rootBounds);
    ASSERT_TRUE(stream);
    ScreenFrame shown;
    ASSERT_GT(recorder.awaitColour(Rgb{0x1e, 0x8c, 0x78}, 10, &shown), 0)
        << "the client's colour never showed on the virtual display";
    EXPECT_EQ(shown.image->sourceWidth, 1024);
    EXPECT_EQ(shown.image->sourceHeight, 768);
    // Its whole picture is the client's (corners included), and a repaint arrives too.
    EXPECT_EQ(pixelAt(*shown.image, 0, 0), (Rgb{0x1e, 0x8c, 0x78}));
    EXPECT_EQ(pixelAt(*shown.image, 1023, 767), (Rgb{0x1e, 0x8c, 0x78}));
    ASSERT_TRUE(client_.paint("#d2b48c", &error)) << error;
    ASSERT_GT(recorder.awaitColour(Rgb{0xd2, 0xb4, 0x8c}, 5), 0) << "the client's repaint never showed there";
    // A second capture of the same display shares the stream and gets the still picture at once.
    Recorder second;
    auto again = startStream(second, ours->rootBounds);
    {
        std::unique_lock<std::mutex> guard(second.lock);
        ASSERT_TRUE(second.changed.wait_for(guard, std::chrono::seconds(2), [&] { return !second.frames.empty(); }))
            << "a still virtual display gave a new capture nothing";
        EXPECT_EQ(second.frames.front().status, ScreenFrameStatus::complete);
    }
    again->stop();

    // The display goes as asked: its one stream ends, and the capture with it, told once that its
    // display was removed (no failure).
    ASSERT_TRUE(displays->destroyVirtualDisplay(*id).ok());
    {
        std::unique_lock<std::mutex> guard(recorder.lock);
        ASSERT_TRUE(recorder.changed.wait_for(guard, std::chrono::seconds(5), [&] { return !recorder.stops.empty(); }))
            << "the capture did not end with the display";
        EXPECT_EQ(recorder.stops.size(), 1u);
        EXPECT_TRUE(recorder.stops.front().is(CaptureStreamCode::targetRemoved)) << recorder.stops.front().description;
        EXPECT_NE(recorder.stops.front().description.find("virtual display"), std::string::npos)
            << recorder.stops.front().description;
    }
    stream->stop();
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ(recorder.stops.size(), 1u);
}

}  // namespace
