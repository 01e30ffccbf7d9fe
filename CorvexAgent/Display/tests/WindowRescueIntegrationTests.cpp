// Window rescue on Xorg with the dummy driver and a real window manager (openbox): windows left on our
// virtual display when it goes come back inside the work area of the main display, read back from the
// frames the server has, including a window that names no process, a minimised one and one on another
// desktop. A top panel reserves the first 50 rows of the main display.
//
//   +--------+--------+--------+
//   | DUMMY0 | DUMMY1 |  ours  |   1920x1080 each, DUMMY0 primary (main) with the panel
//   +--------+--------+--------+

#include "CorvexAgent/Display/DisplayTarget.h"
#include "DisplayOutputRecovery/WindowRescue.h"
#include "CorvexAgent/Display/tests/DummyOutputsFixture.h"
#include "CorvexAgent/Display/tests/WindowManagerProcess.h"
#include "Platform/Desktop/WindowList.h"
#include "Platform/X11/testing/XScreenProbe.h"

#include <chrono>
#include <thread>

namespace {

constexpr int kPanelHeight = 50;
constexpr int32_t kOtherProcess = 0x3FFFF0;  // a process id that is not the test's

class WindowRescueOnDummyServer : public DummyOutputsFixture {
protected:
    void SetUp() override
    {
        DummyOutputsFixture::SetUp();
        if (HasFatalFailure()) return;
        probe_ = XScreenProbe::create(display_);
        ASSERT_TRUE(probe_);
        ASSERT_TRUE(windowManager_.start(display_, *probe_)) << "openbox did not start";
        DisplayTarget::setDisplaySystem(system_);
    }
    void TearDown() override
    {
        probe_.reset();  // its windows go
        windowManager_.stop();
        DisplayTarget::setDisplaySystem(nullptr);
        {
            std::lock_guard guard(DisplayTarget::lock());
            DisplayTarget::values() = DisplayTarget::Values{};
        }
        DummyOutputsFixture::TearDown();
    }

    // Whether the window's frame lies inside the main display's work area, within five seconds (the
    // window manager carries the moves out on its own time).
    bool insideWorkArea(unsigned long window)
    {
        const DisplayRect area{0, kPanelHeight, 1920, 1080 - kPanelHeight};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::optional<DisplayRect> frame;
        while (std::chrono::steady_clock::now() < deadline) {
            frame = probe_->frameOf(window);
            if (frame && frame->x >= area.x && frame->y >= area.y && frame->right() <= area.right() &&
                frame->bottom() <= area.bottom()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (frame) ADD_FAILURE() << "frame at " << frame->x << "," << frame->y << " " << frame->width << "x" << frame->height;
        return false;
    }

    std::unique_ptr<XScreenProbe> probe_;
    WindowManagerProcess windowManager_;
};

TEST_F(WindowRescueOnDummyServer, StrandedWindowsComeBackInsideTheWorkAreaWhateverTheirState)
{
    ASSERT_TRUE(probe_->openTopPanel({0, 0, 1920, 1080}, kPanelHeight));
    VirtualDisplaySpec spec;
    spec.name = "Orvane";
    spec.pixelWidth = 1920;
    spec.pixelHeight = 1080;
    spec.serial = 0x7e5c;
    const auto ours = system_->createVirtualDisplay(spec);
    ASSERT_TRUE(ours);
    DisplayTarget::setVirtualID(ours);
    const auto bounds = system_->display(*ours);
    ASSERT_TRUE(bounds);
    const int x = bounds->rootBounds.x;

    // Each shows 60 columns on DUMMY1, too few to take hold of, the rest on ours. (A window wholly on
    // ours is pulled back in part by openbox itself when the root shrinks.)
    const unsigned long nameless = probe_->openClient({x - 60, 200, 640, 400}, std::nullopt);
    const unsigned long minimised = probe_->openClient({x - 60, 300, 800, 500}, kOtherProcess);
    const unsigned long elsewhere = probe_->openClient({x - 60, 400, 700, 450}, kOtherProcess);
    ASSERT_NE(nameless, 0u);
    ASSERT_NE(minimised, 0u);
    ASSERT_NE(elsewhere, 0u);
    ASSERT_TRUE(probe_->minimise(minimised));

    auto rescue = std::make_shared<WindowRescue>(WindowRescue::systemEnvironment(WindowList::create(display_), system_));
    rescue->rememberWindows(ours);
    EXPECT_EQ(rescue->candidates().size(), 3u);
    // Sent to another desktop after it was remembered, before the rescue runs.
    ASSERT_TRUE(probe_->sendToDesktop(elsewhere, 1));

    ASSERT_TRUE(system_->destroyVirtualDisplay(*ours).ok());
    DisplayTarget::setVirtualID(std::nullopt);
    // The rescue runs once the window manager has handled the screen's change, as it does after the
    // arrangement's restore: openbox puts a minimised window back where it had it when it handles the
    // change, so a move made before would be undone. The manager handles requests in order: once it
    // has framed a window mapped now, it is done with the change.
    ASSERT_TRUE(probe_->windowManagerReady());
    rescue->rescueAfterDisplayRemoval(1.0);

    EXPECT_TRUE(insideWorkArea(nameless));
    EXPECT_TRUE(insideWorkArea(minimised));
    EXPECT_TRUE(insideWorkArea(elsewhere));
}

}  // namespace
