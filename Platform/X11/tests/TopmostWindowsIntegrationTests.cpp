// Our windows kept on top, on the dummy-driver Xorg: a window that bypasses the window manager is
// covered over by any window mapped after it until it is raised again; it counts as covering a
// rectangle only while the server shows it there with nothing above it; a window painted black in the
// server is black from its first frame, before its owner draws anything.

#include "Platform/X11/TopmostWindows.h"
#include "Platform/X11/tests/XTestSupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

class TopmostWindowsOnServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string address = XTestSupport::environment("ORVANE_TEST_DUMMY_DISPLAY");
        ASSERT_FALSE(address.empty()) << "ORVANE_TEST_DUMMY_DISPLAY is not set (scripts/services/xorgdummy.sh)";
        ::alarm(60);  // a stuck server ends the binary instead of stalling ctest
        toolkit_ = XOpenDisplay(address.c_str());
        ASSERT_TRUE(toolkit_);
        topmost_ = TopmostWindows::create(toolkit_);
        ASSERT_TRUE(topmost_);
        // A coloured desktop, so a window showing nothing of its own is told apart from a black one.
        XSetWindowBackground(toolkit_, root(), 0x00C08040);
        XClearWindow(toolkit_, root());
        XSync(toolkit_, False);
    }
    void TearDown() override
    {
        topmost_.reset();
        if (toolkit_) {
            for (Window w : windows_) XDestroyWindow(toolkit_, w);
            XCloseDisplay(toolkit_);
        }
        ::alarm(0);
    }

    Window root() const { return DefaultRootWindow(toolkit_); }

    // An override-redirect window without a background of its own (the server leaves what was there).
    Window popup(const DisplayRect& r, bool map = true)
    {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixmap = None;
        const Window w = XCreateWindow(toolkit_, root(), r.x, r.y, unsigned(r.width), unsigned(r.height), 0,
                                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
        windows_.push_back(w);
        if (map) XMapWindow(toolkit_, w);
        XSync(toolkit_, False);
        return w;
    }

    // The share of pure black pixels in `r` of the root window.
    double blackShare(const DisplayRect& r)
    {
        XSync(toolkit_, False);
        XImage* image = XGetImage(toolkit_, root(), r.x, r.y, unsigned(r.width), unsigned(r.height), AllPlanes, ZPixmap);
        if (!image) return 0;
        int black = 0;
        for (int y = 0; y < r.height; ++y) {
            for (int x = 0; x < r.width; ++x) black += (XGetPixel(image, x, y) & 0xFFFFFF) == 0;
        }
        XDestroyImage(image);
        return double(black) / double(r.width * r.height);
    }

    bool eventually(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    Display* toolkit_ = nullptr;
    std::unique_ptr<TopmostWindows> topmost_;
    std::vector<Window> windows_;
};

}  // namespace

TEST_F(TopmostWindowsOnServer, CoversOnlyWhatTheServerShowsOnTopAndStaysAboveLaterWindows)
{
    const DisplayRect frame{40, 30, 400, 300};
    const Window panel = popup(frame);
    topmost_->keep({panel});
    EXPECT_TRUE(topmost_->covers(panel, frame));

    // Not its rectangle, or not on screen: not covering.
    EXPECT_FALSE(topmost_->covers(panel, {40, 30, 400, 301}));
    EXPECT_FALSE(topmost_->covers(panel, {0, 0, 400, 300}));
    const Window hidden = popup(frame, false);
    EXPECT_FALSE(topmost_->covers(hidden, frame));

    // A window mapped over part of it afterwards is put under it again.
    popup({200, 200, 100, 100});
    EXPECT_TRUE(eventually([&] { return topmost_->covers(panel, frame); }));

    // Once it is no longer kept on top, the next window mapped over it stays above it, and it no longer
    // counts as covering; a window beside it does not matter.
    topmost_->keep({});
    popup({500, 30, 100, 100});
    EXPECT_TRUE(topmost_->covers(panel, frame));
    popup({100, 100, 50, 50});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(topmost_->covers(panel, frame));
}

TEST_F(TopmostWindowsOnServer, AWindowPaintedBlackIsBlackFromItsFirstFrame)
{
    const DisplayRect left{40, 30, 200, 150};
    const DisplayRect right{300, 30, 200, 150};
    const Window painted = popup(left, false);
    topmost_->paintBlack(painted);
    XMapWindow(toolkit_, painted);
    popup(right);  // left as the server maps it: the desktop shows through
    EXPECT_GT(blackShare(left), 0.99);
    EXPECT_LT(blackShare(right), 0.01);
}
