// Input posted through the GNOME remote-desktop session reaches a Wayland client as the user would
// have made it: clicks at the point asked for, keys by position, wheel steps, and text as the same
// characters (shifted ones included).

#include "Platform/Gnome/GnomeEventPoster.h"
#include "Platform/Gnome/GnomeScreenCapturer.h"
#include "Platform/Gnome/testing/GnomeDesktopTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

class GnomeInput : public GnomeDesktopTest {
protected:
    void SetUp() override {
        GnomeDesktopTest::SetUp();
        if (HasFatalFailure()) return;
        // The input session comes first and its pointer is in place (the move waits for the seat to
        // offer it) before the client starts: the first click of a new session is another test's
        // subject (GnomeFreshInput), here the client starts on a seat that has its pointer already.
        std::string error;
        poster_ = GnomeEventPoster::create(desktop_, &error);
        ASSERT_TRUE(poster_) << error;
        poster_->motion(640, 400);
        ASSERT_TRUE(client_.start(&error)) << error;
        ASSERT_TRUE(client_.paint("#202020", &error)) << error;
        ASSERT_TRUE(shownWhole(0x20)) << "the client never showed over the whole screen";
        // The client has the keyboard once it was clicked.
        click(640, 400, 1);
        ASSERT_EQ(client_.awaitLine("press ", 10000), "press 640 400 1") << "the first click did not arrive";
    }

    // Waits (10 s at most) until the screen's picture shows the client's grey at its centre and at
    // its corners: the compositor shows the window whole, as a user would aim at it (a window that is
    // still being shown is drawn smaller, around its centre).
    bool shownWhole(uint8_t grey) {
        const DisplayRect screen{0, 0, 1280, 800};
        std::mutex lock;
        std::condition_variable changed;
        bool whole = false;
        GnomeScreenCapturer capturer(desktop_, GnomeVirtualMonitors::shared(), nullptr);
        auto stream = capturer.makeStream(
            screen, ScreenStreamConfiguration{screen.width, screen.height, 1.0 / 60, 6, false},
            DispatchQueue::create("corvex.capture"),
            [&](ScreenFrame frame) {
                if (frame.status != ScreenFrameStatus::complete || !frame.image) return;
                const PixelBuffer& image = *frame.image;
                const auto isGrey = [&](int x, int y) {
                    const uint8_t* p = image.data + static_cast<size_t>(y) * image.stride + static_cast<size_t>(x) * 4;
                    return p[0] == grey && p[1] == grey && p[2] == grey;
                };
                const int r = image.sourceWidth - 1, b = image.sourceHeight - 1;
                if (!isGrey(r / 2, b / 2) || !isGrey(0, 0) || !isGrey(r, 0) || !isGrey(0, b) || !isGrey(r, b)) return;
                std::lock_guard<std::mutex> guard(lock);
                whole = true;
                changed.notify_all();
            },
            [](const CaptureStreamError&) {});
        CaptureStreamError error;
        if (!stream->start(&error)) return false;
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return whole; });
        const bool shown = whole;
        guard.unlock();
        stream->stop();
        return shown;
    }

    void click(int x, int y, int button) {
        poster_->motion(x, y);
        poster_->button(button, true);
        poster_->button(button, false);
    }

    std::string typed(size_t count) { return client_.typed(count, 10000); }

    GnomeTestDesktop::ColourClient client_;
    std::shared_ptr<GnomeEventPoster> poster_;
};

TEST_F(GnomeInput, ClicksLandWhereTheyWereAimedWithTheirButton) {
    struct Case {
        int x, y, button;
        const char* expected;
    };
    const Case cases[] = {{300, 200, 1, "press 300 200 1"}, {1000, 650, 3, "press 1000 650 2"}, {17, 783, 2, "press 17 783 4"}};
    for (const Case& c : cases) {
        click(c.x, c.y, c.button);
        EXPECT_EQ(client_.awaitLine("press ", 10000), c.expected);
    }
    EXPECT_EQ(poster_->pointerPosition(), (EventPoster::Point{17, 783}));
}

TEST_F(GnomeInput, KeysByPositionAndWheelStepsArrive) {
    const std::optional<uint8_t> a = poster_->keycode("AC01");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 38);
    poster_->key(*a, true);
    poster_->key(*a, false);
    EXPECT_EQ(typed(1), "a");
    poster_->button(5, true);
    poster_->button(5, false);
    EXPECT_EQ(client_.awaitLine("wheel ", 10000), "wheel -120 0");
}

TEST_F(GnomeInput, TextArrivesVerbatimAndWhatTheLayoutLacksNeverTypesSomethingElse) {
    const std::u32string text = U"Hello, World! (x+y)*2 = \"ok\"; ~user@host:/tmp$ <a|b>";
    poster_->typeText(text);
    EXPECT_EQ(typed(text.size()), "Hello, World! (x+y)*2 = \"ok\"; ~user@host:/tmp$ <a|b>");
    // This compositor finds keys only on the current layout: characters it lacks are left out, and
    // the rest still arrive in order.
    poster_->typeText(U"a你b🙂c");
    EXPECT_EQ(typed(3), "abc");
}

}  // namespace
