// The local pointer of a GNOME desktop followed through the compositor's cursor metadata, on a
// compositor of the test's own (so that a crash takes down no other test's). Mutter 43 crashes when
// it draws the cursor image into an area recording's metadata (it hands the drawing the image's
// transform where the scale belongs, draws 0×0 and fails on that): the pointer is read from monitor
// recordings, which it draws right.

#include "Platform/Gnome/GnomeDisplaySystem.h"
#include "Platform/Gnome/GnomeEventPoster.h"
#include "Platform/Gnome/GnomeScreenCapturer.h"
#include "Platform/Gnome/testing/OwnGnomeDesktopTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class GnomeCursor : public OwnGnomeDesktopTest {
protected:
    // Waits until the probe puts the pointer at `at`.
    static bool awaitPointer(const GnomeCursorProbe& probe, GnomeCursorProbe::Point at) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (probe.position() == at) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<ScreenStream> capture(ScreenCapturer& capturer, const DisplayRect& region) {
        auto stream = capturer.makeStream(
            region, ScreenStreamConfiguration{region.width, region.height, 1.0 / 30, 3, false},
            DispatchQueue::create("corvex.capture"), [](ScreenFrame) {},
            [this](const CaptureStreamError& error) {
                std::lock_guard<std::mutex> guard(lock_);
                stops_.push_back(error);
            });
        CaptureStreamError error;
        EXPECT_TRUE(stream->start(&error)) << error.description;
        return stream;
    }

    std::mutex lock_;
    std::vector<CaptureStreamError> stops_;
};

TEST_F(GnomeCursor, ThePointerIsFollowedOverEveryMonitorAndTheCompositorOutlivesOurDisplay) {
    std::string error;
    auto displays = GnomeDisplaySystem::create(desktop_, &error);
    ASSERT_TRUE(displays) << error;
    VirtualDisplaySpec spec;
    spec.pixelWidth = 1024;
    spec.pixelHeight = 768;
    spec.refreshHz = 60;
    const std::optional<DisplayID> id = displays->createVirtualDisplay(spec);
    ASSERT_TRUE(id);
    const DisplayRect ours = displays->display(*id)->rootBounds;
    ASSERT_EQ(ours.x, 1280);

    auto probe = std::make_shared<GnomeCursorProbe>();
    auto poster = GnomeEventPoster::create(desktop_, &error);
    ASSERT_TRUE(poster) << error;
    poster->useCursorProbe(probe);
    GnomeScreenCapturer capturer(desktop_, displays->virtualMonitors(), probe);
    auto first = capture(capturer, DisplayRect{0, 0, 1280, 800});
    auto second = capture(capturer, ours);

    // Over our display (nothing but the desktop there: the compositor's own arrow, which it draws
    // into the metadata for every new recording and each change of shape) and the first monitor.
    const GnomeCursorProbe::Point path[] = {{ours.x + 300, ours.y + 200}, {ours.x + 1000, ours.y + 700},
                                            {300, 200},  {1270, 790}, {ours.x + 5, ours.y + 5}, {640, 400}};
    for (const auto& at : path) {
        poster->motion(at.x, at.y);
        EXPECT_TRUE(awaitPointer(*probe, at)) << "the pointer moved to " << at.x << "," << at.y << " was not seen there";
        EXPECT_EQ(poster->pointerPosition(), (EventPoster::Point{at.x, at.y}));
    }
    uint64_t serial = 0;
    const std::optional<GnomeCursorProbe::Image> arrow = probe->image(&serial);
    ASSERT_TRUE(arrow) << "no pointer image arrived";
    EXPECT_GT(arrow->width, 0);
    EXPECT_GT(arrow->height, 0);
    EXPECT_LT(arrow->hotX, arrow->width);
    EXPECT_LT(arrow->hotY, arrow->height);
    EXPECT_EQ(arrow->bgra.size(), static_cast<size_t>(arrow->width) * arrow->height * 4);

    // Our display goes while its recordings run: the compositor lives on, the capture of our display
    // ends, and the pointer is still followed over the first monitor.
    ASSERT_TRUE(displays->destroyVirtualDisplay(*id).ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!stops_.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        ASSERT_EQ(stops_.size(), 1u) << "the capture of our display did not end with it (alone)";
        EXPECT_TRUE(stops_.front().is(CaptureStreamCode::targetRemoved)) << stops_.front().description;
    }
    second->stop();
    const auto listed = displays->connectedDisplays();
    ASSERT_TRUE(listed) << "the compositor is gone";
    EXPECT_EQ(listed->size(), 1u);
    poster = GnomeEventPoster::create(desktop_, &error);
    ASSERT_TRUE(poster) << error;
    for (const GnomeCursorProbe::Point at : {GnomeCursorProbe::Point{100, 700}, GnomeCursorProbe::Point{900, 50}}) {
        poster->motion(at.x, at.y);
        EXPECT_TRUE(awaitPointer(*probe, at)) << "after our display went, the pointer at " << at.x << "," << at.y
                                              << " was not seen there";
    }
    first->stop();
}

}  // namespace
