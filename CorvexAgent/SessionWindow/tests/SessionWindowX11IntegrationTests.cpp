// The session window on the test X server: real key and button events from the server's XTest
// devices reach the session as remote input, and switching to another window releases what is held.
#include "CorvexAgent/SessionWindow/SessionWindowWidget.h"
#include "CorvexAgent/SessionWindow/ViewerInputView.h"
#include "CorvexAgent/SessionWindow/tests/FakeWindowSession.h"
#include "CorvexAgent/SessionWindow/tests/XcbTestApplication.h"
#include "Platform/Qt/QtMainQueue.h"
#include "Platform/X11/EventPoster.h"
#include "Platform/X11/WindowSizeHints.h"

#include <QtGui/qguiapplication_platform.h>

#include <QApplication>
#include <QElapsedTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <X11/Xlib.h>

namespace {

using ::testing::ElementsAre;

class SessionWindowX11Test : public ::testing::Test {
public:
    void SetUp() override {
        const char* display = std::getenv("ORVANE_TEST_DISPLAY");
        ASSERT_TRUE(display && *display) << "ORVANE_TEST_DISPLAY is not set: run these tests through scripts/test, "
                                            "which starts the test X server";
        startXcbTestApplication(display);
        main_ = QtMainQueue::create();
        MainQueue::install(main_);
        poster_ = EventPoster::create(display);
        ASSERT_TRUE(poster_) << "no XTest on " << display;

        session_->edit().phase.kind = ViewerPhase::connected;
        session_->edit().videoReady = true;
        session_->edit().supportsPointerButtons = true;
        widget_ = std::make_unique<SessionWindowWidget>(session_, main_, DispatchQueue::create("orvane.viewer.render"));
        widget_->resize(800, 450);
        widget_->move(100, 100);
        widget_->show();
        widget_->activateWindow();
        ASSERT_TRUE(waitFor([&] { return widget_->isActiveWindow() && widget_->inputView()->hasFocus(); }))
            << "the window never became active";
        session_->sent.clear();
    }
    void TearDown() override {
        widget_.reset();
        MainQueue::install(nullptr);
    }

    // Runs the event loop until `done` or five seconds pass.
    template <class F>
    bool waitFor(F done) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > 5000) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    std::vector<std::string> waitForMessages(size_t count) {
        waitFor([&] { return session_->sent.size() >= count; });
        return describeAll(session_->sent);
    }

    std::shared_ptr<QtMainQueue> main_;
    std::shared_ptr<EventPoster> poster_;
    std::shared_ptr<FakeWindowSession> session_ = std::make_shared<FakeWindowSession>();
    std::unique_ptr<SessionWindowWidget> widget_;
};

TEST_F(SessionWindowX11Test, KeysArriveAtTheirMacPositionsWithModifiers) {
    // Left Control and C, wherever this server's keymap puts them.
    const auto control = poster_->keycode("LCTL");
    const auto c = poster_->keycode("AB03");
    ASSERT_TRUE(control && c);
    poster_->key(*control, true);
    poster_->key(*c, true);
    poster_->key(*c, false);
    poster_->key(*control, false);
    EXPECT_THAT(waitForMessages(4), ElementsAre("key 59 down m=4", "key 8 down m=4", "key 8 up m=4", "key 59 up m=0"));
}

TEST_F(SessionWindowX11Test, SwitchingToAnotherWindowReleasesHeldKeys) {
    const auto shift = poster_->keycode("LFSH");
    ASSERT_TRUE(shift);
    poster_->key(*shift, true);
    EXPECT_THAT(waitForMessages(1), ElementsAre("key 56 down m=8"));
    QWidget other;
    other.resize(200, 200);
    other.move(1000, 100);
    other.show();
    other.activateWindow();
    EXPECT_THAT(waitForMessages(1), ElementsAre("key 56 up m=0"));
    poster_->key(*shift, false);
    QApplication::processEvents();
}

TEST_F(SessionWindowX11Test, ClickAndAReleaseOutsideTheWindow) {
    const QPoint centre = widget_->mapToGlobal(QPoint(400, 225));
    poster_->motion(centre.x(), centre.y());
    poster_->button(1, true);
    poster_->button(1, false);
    auto clicked = waitForMessages(3);
    ASSERT_GE(clicked.size(), 2u);
    EXPECT_EQ(clicked[clicked.size() - 2], "leftDown 0.5,0.5 n=1");
    EXPECT_EQ(clicked.back(), "leftUp 0.5,0.5 n=1");

    // Pressed inside, released far outside: the remote still gets its release, clamped to the edge.
    poster_->motion(centre.x(), centre.y());
    poster_->button(1, true);
    ASSERT_TRUE(waitFor([&] { return widget_->inputView()->capture()->isTrackingPress(); }));
    poster_->motion(centre.x() + 1000, centre.y());
    poster_->button(1, false);
    ASSERT_TRUE(waitFor([&] { return !widget_->inputView()->capture()->isTrackingPress(); }));
    const auto dragged = describeAll(session_->sent);
    ASSERT_FALSE(dragged.empty());
    // (Quick enough after the first click to count as its second.)
    EXPECT_THAT(dragged.back(), ::testing::StartsWith("leftUp 1,0.5 n="));
}

// A typing tool (xdotool, a password manager's auto-type) types a character the layout lacks by
// binding it to a spare keycode for one press and taking it away again, while this window is busy
// (here: not handling events at all until the tool is done). Each press still types the character
// the key had when it was pressed, not what the keymap says when the window gets to it.
TEST_F(SessionWindowX11Test, CharactersBoundForOnePressTypeThoughTheWindowWasBusy) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11 && x11->display());
    Display* display = x11->display();
    // A keycode without symbols, as such tools choose.
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    ASSERT_TRUE(map);
    int spare = 0;
    for (int code = maxCode; code >= minCode && !spare; --code) {
        const KeySym* syms = map + size_t(code - minCode) * size_t(perCode);
        if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; })) spare = code;
    }
    XFree(map);
    ASSERT_NE(spare, 0) << "the test server's keymap has no empty keycode";
    const std::u32string typed = U"\u4F60\u597D\u4E16\u754C";  // 你好世界
    for (char32_t character : typed) {
        KeySym bound[2] = {KeySym(0x01000000 + character), KeySym(0x01000000 + character)};
        XChangeKeyboardMapping(display, spare, 2, bound, 1);
        XSync(display, False);
        poster_->key(uint8_t(spare), true);
        poster_->key(uint8_t(spare), false);
        (void)poster_->pointerPosition();  // both reached the server
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(display, spare, 2, none, 1);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_THAT(waitForMessages(4), ElementsAre("text \u4F60", "text \u597D", "text \u4E16", "text \u754C"));
}

// In the standard mode the window manager is told the remote's shape (the aspect range of the size
// hints), next to the toolkit's own minimum size, also after the toolkit rewrote the hints for a
// resize; in high performance the window resizes freely again.
TEST_F(SessionWindowX11Test, TheWindowManagerKeepsTheRemoteShape) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11 && x11->display());
    auto hints = [&] { return WindowSizeHints::read(x11->display(), widget_->winId()); };
    auto aspectIs = [&](std::optional<double> wanted) {
        return waitFor([&] {
            const auto h = hints();
            if (!h) return false;
            if (!wanted) return !h->minAspect && !h->maxAspect;
            return h->minAspect && h->maxAspect && std::abs(*h->minAspect - *wanted) < 1e-3 &&
                   std::abs(*h->maxAspect - *wanted) < 1e-3;
        });
    };
    session_->publish([](auto& p) {
        p.mode = ViewerSessionMode::standard;
        p.remoteAspect = 1.6;
    });
    EXPECT_TRUE(aspectIs(1.6));
    widget_->resize(900, 500);
    QApplication::processEvents();
    EXPECT_TRUE(aspectIs(1.6)) << "lost when the toolkit rewrote the hints";
    const auto kept = hints();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->minWidth, 480);
    EXPECT_EQ(kept->minHeight, 300);

    session_->publish([](auto& p) { p.mode = ViewerSessionMode::highPerformance; });
    EXPECT_TRUE(aspectIs(std::nullopt));
    EXPECT_EQ(hints()->minWidth, 480);
}

}  // namespace
