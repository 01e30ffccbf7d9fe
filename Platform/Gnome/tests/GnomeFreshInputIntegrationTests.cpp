// Input through the compositor's remote-desktop session on a desktop of the test's own, fresh as one
// nobody has controlled yet (no keyboard or pointer of its own): the first click and the first key of
// a new input session each arrive once, also at a client busy as the session opens, and the pointer
// reaches our virtual monitor, made after the input session started and made again at another size,
// at the points aimed at.

#include "Platform/Gnome/GnomeDisplaySystem.h"
#include "Platform/Gnome/GnomeEventPoster.h"
#include "Platform/Gnome/GnomeVirtualMonitors.h"
#include "Platform/Gnome/testing/OwnGnomeDesktopTest.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

class GnomeFreshInput : public OwnGnomeDesktopTest {
protected:
    void SetUp() override {
        OwnGnomeDesktopTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        std::string error;
        ASSERT_TRUE(client_.start(&error)) << error;
        ASSERT_TRUE(client_.paint("#202020", &error)) << error;
    }

    void click(int x, int y) {
        poster_->motion(x, y);
        poster_->button(1, true);
        poster_->button(1, false);
    }

    // Where the next click arrived in the client's window; none when none did.
    std::optional<std::pair<int, int>> pressed() {
        const std::string line = client_.awaitLine("press ", 5000);
        if (line.empty()) return std::nullopt;
        std::istringstream fields(line.substr(6));
        int x = -1, y = -1;
        fields >> x >> y;
        return std::pair{x, y};
    }

    // Moves the client full screen onto our monitor on `connector` of that size, painted anew there,
    // and waits until the monitor's picture shows it over the whole monitor, corners included: what a
    // viewer sees before aiming at it.
    void moveClientTo(const std::string& connector, int width, int height) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        ASSERT_TRUE(client_.send("screen " + size));
        ASSERT_EQ(client_.awaitLine("on screen", 10000), "on screen " + size);
        std::string error;
        const bool green = width > 1200;
        ASSERT_TRUE(client_.paint(green ? "#00ff00" : "#0000ff", &error)) << error;
        const std::shared_ptr<GnomeVirtualMonitors::Feed> feed = GnomeVirtualMonitors::shared()->feed(connector);
        ASSERT_TRUE(feed) << connector;
        std::mutex lock;
        std::condition_variable changed;
        bool covered = false;
        const uint64_t id = feed->subscribe({[&](const GnomeVirtualMonitors::Feed::Picture& picture) {
                                                 const PixelBuffer& image = *picture.image;
                                                 const auto isOurs = [&](int x, int y) {
                                                     const uint8_t* bgra = image.data + y * image.stride + x * 4;
                                                     return green ? bgra[1] > 200 && bgra[0] < 50 && bgra[2] < 50
                                                                  : bgra[0] > 200 && bgra[1] < 50 && bgra[2] < 50;
                                                 };
                                                 const int r = image.sourceWidth - 1, b = image.sourceHeight - 1;
                                                 if (!isOurs(0, 0) || !isOurs(r, 0) || !isOurs(0, b) || !isOurs(r, b)) return;
                                                 std::lock_guard<std::mutex> guard(lock);
                                                 covered = true;
                                                 changed.notify_all();
                                             },
                                             {}});
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait_for(guard, std::chrono::seconds(10), [&] { return covered; });
        }
        feed->unsubscribe(id);
        ASSERT_TRUE(covered) << "the client never showed full screen on " << connector << " at " << size;
    }

    // Clicks at the centre and the four corners of `area` land there in the client full screen on it.
    void clicksLandOn(const DisplayRect& area) {
        const int right = area.width - 1, bottom = area.height - 1;
        const std::pair<int, int> points[] = {{area.width / 2, area.height / 2}, {0, 0}, {right, 0}, {0, bottom}, {right, bottom}};
        for (const auto& [x, y] : points) {
            click(area.x + x, area.y + y);
            const auto at = pressed();
            ASSERT_TRUE(at) << "the click at " << x << "," << y << " of " << area.width << "x" << area.height
                            << " never reached the client";
            EXPECT_NEAR(at->first, x, 2) << "aimed at " << x << "," << y << " of " << area.width << "x" << area.height;
            EXPECT_NEAR(at->second, y, 2) << "aimed at " << x << "," << y << " of " << area.width << "x" << area.height;
        }
    }

    GnomeTestDesktop::ColourClient client_;
    std::shared_ptr<GnomeEventPoster> poster_;
};

TEST_F(GnomeFreshInput, TheFirstClickAndTheFirstKeyOfANewInputSessionEachArriveOnce) {
    std::string error;
    poster_ = GnomeEventPoster::create(desktop_, &error);
    ASSERT_TRUE(poster_) << error;
    // Every report in order: a lost event, or one that arrived twice, shows as another line.
    click(640, 400);
    EXPECT_EQ(client_.awaitLine("", 5000), "press 640 400 1") << "the first click was lost";
    const std::optional<uint8_t> a = poster_->keycode("AC01");
    ASSERT_TRUE(a);
    poster_->key(*a, true);
    poster_->key(*a, false);
    EXPECT_EQ(client_.awaitLine("", 5000), "key 38 61") << "the first key was lost";
    poster_->typeText(U"z");
    EXPECT_EQ(client_.awaitLine("", 5000), "key 52 7a");
}

// This compositor types keysyms only from its current layout (here GNOME's default, "us") and
// drops the rest without a word: the poster knows beforehand which characters it leaves out.
TEST_F(GnomeFreshInput, CharactersTheLayoutLacksAreKnownBeforehandAndLeftOut) {
    std::string error;
    poster_ = GnomeEventPoster::create(desktop_, &error);
    ASSERT_TRUE(poster_) << error;
    const std::u32string text = U"echo Grüße 你好 Ä end";
    EXPECT_EQ(poster_->untypableCount(text), 5u);
    EXPECT_EQ(poster_->untypableCount(U"echo hello"), 0u);
    poster_->typeText(text);
    EXPECT_EQ(client_.typed(14, 5000), "echo Gre   end");
}

// A client takes the keyboard the compositor offers when it gets to it: one busy at that moment (here
// held still for a moment as the session opens) still gets the keys typed straight away.
TEST_F(GnomeFreshInput, KeysTypedAsTheSessionOpensReachAClientBusyAtThatMoment) {
    client_.hold(true);
    std::string error;
    poster_ = GnomeEventPoster::create(desktop_, &error);
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        client_.hold(false);
    });
    if (poster_) poster_->typeText(U"echo");
    release.join();
    ASSERT_TRUE(poster_) << error;
    EXPECT_EQ(client_.typed(4, 5000), "echo");
}

TEST_F(GnomeFreshInput, ThePointerReachesOurVirtualMonitorAndFollowsItWhenItIsMadeAgain) {
    std::string error;
    // The input session starts before our monitor exists, as a viewer's session does.
    poster_ = GnomeEventPoster::create(desktop_, &error);
    ASSERT_TRUE(poster_) << error;
    auto displays = GnomeDisplaySystem::create(desktop_, &error);
    ASSERT_TRUE(displays) << error;
    for (const auto& [width, height] : {std::pair{1360, 850}, std::pair{1024, 768}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        VirtualDisplaySpec spec;
        spec.pixelWidth = width;
        spec.pixelHeight = height;
        spec.refreshHz = 60;
        const std::optional<DisplayID> id = displays->createVirtualDisplay(spec);
        ASSERT_TRUE(id);
        moveClientTo(displays->display(*id)->screenName, width, height);
        if (HasFatalFailure()) return;
        const DisplayRect ours = displays->display(*id)->rootBounds;
        ASSERT_EQ(ours.width, width);
        clicksLandOn(ours);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(displays->destroyVirtualDisplay(*id).ok());
    }
}

}  // namespace
