// DesktopProbe against the test X server: the active window's class, the cursor name, the
// screen-saver suspension, and the activation and cursor-change announcements.

#include "Platform/X11/DesktopProbe.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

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

    // The pointer on a window of ours that shows a named cursor. What it showed before belongs to
    // whichever test ran last, and the server refuses the image of a cursor whose client has quit
    // (a root cursor set by a window manager or xsetroot that is gone) until the pointer shows another.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window covering = XCreateWindow(display, root, 0, 0, DisplayWidth(display, 0), DisplayHeight(display, 0), 0,
                                          CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect, &attributes);
    const Cursor text = XCreateFontCursor(display, XC_xterm);
    XFixesSetCursorName(display, text, "xterm");
    XDefineCursor(display, covering, text);
    XMapRaised(display, covering);
    XWarpPointer(display, None, root, 0, 0, 0, 0, 40, 40);
    XSync(display, False);
    EXPECT_EQ(probe->cursorName(), std::optional<std::string>("xterm"));
    XDestroyWindow(display, covering);
    XFreeCursor(display, text);

    auto token = probe->suspendScreenSaver();
    EXPECT_NE(token, nullptr);
    token.reset();
    XCloseDisplay(display);
}

TEST(DesktopProbe, AnnouncesEveryActivationUntilTheWatchEnds) {
    const std::string address = testDisplay();
    ASSERT_FALSE(address.empty()) << "ORVANE_TEST_DISPLAY is not set: run these tests through scripts/test";
    std::mutex lock;
    std::condition_variable changed;
    int activations = 0;
    auto watch = DesktopProbe::watchActivations(address, DispatchQueue::create("test.activations"), [&] {
        std::lock_guard<std::mutex> guard(lock);
        ++activations;
        changed.notify_all();
    });
    ASSERT_NE(watch, nullptr);

    // The window manager announces the same window twice (a second activation of it): both count.
    Display* display = XOpenDisplay(address.c_str());
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    unsigned long id = root;
    for (int i = 0; i < 2; ++i) {
        XChangeProperty(display, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
    }
    XDeleteProperty(display, root, active);  // no window: not an activation
    XSync(display, False);
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return activations >= 2; }));
    }
    watch.reset();  // joins the watch's thread
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(activations, 2);
    XCloseDisplay(display);
}

TEST(DesktopProbe, AnnouncesEachCursorChangeWithItsName) {
    const std::string address = testDisplay();
    ASSERT_FALSE(address.empty()) << "ORVANE_TEST_DISPLAY is not set: run these tests through scripts/test";
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> names;
    auto watch = DesktopProbe::watchCursor(address, DispatchQueue::create("test.cursor"), [&](const std::string& name) {
        std::lock_guard<std::mutex> guard(lock);
        names.push_back(name);
        changed.notify_all();
    });
    ASSERT_NE(watch, nullptr);
    auto announced = [&](const std::string& name) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5),
                                [&] { return !names.empty() && names.back() == name; });
    };

    // A window under the pointer showing a text cursor, named as cursor themes name it; then the
    // window's cursor becomes the arrow, as when a toolkit leaves a text field.
    Display* display = XOpenDisplay(address.c_str());
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window = XCreateWindow(display, root, 0, 0, DisplayWidth(display, 0), DisplayHeight(display, 0), 0,
                                        CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect, &attributes);
    const Cursor text = XCreateFontCursor(display, XC_xterm);
    const Cursor arrow = XCreateFontCursor(display, XC_left_ptr);
    XFixesSetCursorName(display, text, "xterm");
    XFixesSetCursorName(display, arrow, "left_ptr");
    XDefineCursor(display, window, text);
    XMapRaised(display, window);
    XWarpPointer(display, None, root, 0, 0, 0, 0, 40, 40);
    XSync(display, False);
    EXPECT_TRUE(announced("xterm"));
    XDefineCursor(display, window, arrow);
    XSync(display, False);
    EXPECT_TRUE(announced("left_ptr"));

    watch.reset();  // joins the watch's thread
    XDestroyWindow(display, window);
    XFreeCursor(display, text);
    XFreeCursor(display, arrow);
    XCloseDisplay(display);
}
