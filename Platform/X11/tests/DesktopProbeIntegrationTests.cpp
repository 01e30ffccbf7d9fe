// DesktopProbe against the test X server: the active window's class, the cursor name and the
// screen-saver suspension.

#include "Platform/X11/DesktopProbe.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace {
std::string testDisplay() {
    const char* value = std::getenv("ORVANE_TEST_DISPLAY");
    return value ? value : "";
}
}  // namespace

TEST(DesktopProbe, ReportsTheActiveWindowsApplicationAndTheCursor) {
    const std::string address = testDisplay();
    ASSERT_FALSE(address.empty()) << "ORVANE_TEST_DISPLAY is not set: run these tests through scripts/test";
    auto probe = DesktopProbe::open(address);
    ASSERT_NE(probe, nullptr);

    Display* display = XOpenDisplay(address.c_str());
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    XDeleteProperty(display, root, active);
    XSync(display, False);
    EXPECT_FALSE(probe->activeApplication().has_value());  // no window manager reports one

    // Play the window manager: a window with a class, announced as active.
    const Window window = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    XClassHint hint{const_cast<char*>("orvane-probe"), const_cast<char*>("OrvaneProbe")};
    XSetClassHint(display, window, &hint);
    unsigned long id = window;
    XChangeProperty(display, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
    XSync(display, False);
    auto application = probe->activeApplication();
    ASSERT_TRUE(application.has_value());
    EXPECT_EQ(application->className, "OrvaneProbe");
    EXPECT_EQ(application->name, "OrvaneProbe");  // no .desktop entry: the class itself

    // A window that went away answers nothing instead of an X error.
    XDestroyWindow(display, window);
    XSync(display, False);
    EXPECT_FALSE(probe->activeApplication().has_value());
    XDeleteProperty(display, root, active);
    XSync(display, False);

    EXPECT_TRUE(probe->cursorName().has_value());
    auto token = probe->suspendScreenSaver();
    EXPECT_NE(token, nullptr);
    token.reset();
    XCloseDisplay(display);
}
