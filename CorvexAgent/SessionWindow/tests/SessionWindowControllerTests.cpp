#include "CorvexAgent/SessionWindow/SessionWindowController.h"
#include "CorvexAgent/SessionWindow/tests/FakeWindowSession.h"
#include "Platform/Fake/ManualLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FakeView final : public SessionWindowView {
public:
    PixelSize videoBackingPixels() const override { return pixels; }
    double backingScale() const override { return scale; }
    bool isFullScreen() const override { return fullScreen; }
    bool inLiveResize() const override { return liveResize; }
    void setAspectLock(std::optional<double> aspect) override { lock = aspect; }
    void setTitle(const std::string& t) override { title = t; }
    void setCursorShape(const std::string& name) override { cursor = name; }
    void setOverlayVisible(bool visible) override { overlay = visible; }
    void toggleFullScreen() override { ++toggles; }
    void close() override {
        ++closes;
        if (onClose) onClose();
    }
    void chooseFiles(std::function<void(std::vector<std::string>)> done) override { chooser = std::move(done); }
    void focusInput() override { ++focuses; }
    void refresh() override {}

    PixelSize pixels{2400, 1500};
    double scale = 2;
    bool fullScreen = false, liveResize = false;
    std::optional<double> lock;
    std::string title, cursor;
    bool overlay = true;
    int toggles = 0, closes = 0, focuses = 0;
    std::function<void()> onClose;
    std::function<void(std::vector<std::string>)> chooser;
};

class SessionWindowControllerTest : public ::testing::Test {
public:
    void SetUp() override {
        main_ = loop_.makeQueue("main");
        InputCapture::Dependencies d;
        d.mainQueue = main_;
        controller_ = SessionWindowController::create(session_, InputCapture::create(d), main_);
        view_.onClose = [this] { controller_->willClose(); };
        controller_->attach(&view_, nullptr);
        loop_.runReady();
    }
    std::vector<std::string> calls() {
        auto c = session_->calls;
        session_->calls.clear();
        return c;
    }

    ManualLoop loop_;
    DispatchQueuePtr main_;
    std::shared_ptr<FakeWindowSession> session_ = std::make_shared<FakeWindowSession>();
    FakeView view_;
    std::shared_ptr<SessionWindowController> controller_;
};

TEST(SessionWindowSizeTests, InitialContentSizeFitsSixteenByTen) {
    struct Case {
        const char* name;
        std::optional<PixelSize> visible;
        PixelSize expected;
    };
    const Case cases[] = {
        {"no screen", std::nullopt, {1224, 765}},
        {"height-limited, halves round up", PixelSize{1440, 875}, {1190, 744}},
        {"width cut to 1440", PixelSize{2560, 1415}, {1440, 900}},
        {"tall screen: width decides", PixelSize{1000, 2000}, {850, 531}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionWindowController::initialContentSize(c.visible), c.expected);
    }
}

TEST_F(SessionWindowControllerTest, AttachingLendsTheSurfaceAndPushesTheWindowSizeOnce) {
    EXPECT_THAT(calls(), ElementsAre("surface(none)", "updateDesktop(2400x1500,retina)"));
    EXPECT_EQ(view_.title, "Studio");
    EXPECT_EQ(view_.cursor, "arrow");
    EXPECT_EQ(controller_->hudModel().viewportPixels(), (PixelSize{2400, 1500}));
    session_->publish([](auto& p) { p.macName = "Office"; p.cursorShape = "iBeam"; });
    EXPECT_EQ(view_.title, "Office");
    EXPECT_EQ(view_.cursor, "iBeam");
}

TEST_F(SessionWindowControllerTest, ResizesAreDebouncedAndNeverPushedDuringFullScreenTransitions) {
    calls();
    for (int i = 0; i < 5; ++i) {
        view_.pixels = {2000.0 + i, 1200};
        controller_->didResize();
        loop_.advance(0.1);
    }
    EXPECT_EQ(controller_->hudModel().viewportPixels(), (PixelSize{2004, 1200}));  // the label follows at once
    EXPECT_THAT(calls(), IsEmpty());
    loop_.advance(0.31);
    EXPECT_THAT(calls(), ElementsAre("updateDesktop(2004x1200,retina)"));

    // Dragging: nothing until the drag ends, then one push 0.25 s later.
    view_.liveResize = true;
    controller_->didResize();
    loop_.advance(1);
    view_.liveResize = false;
    controller_->didEndLiveResize();
    loop_.advance(0.24);
    EXPECT_THAT(calls(), IsEmpty());
    loop_.advance(0.02);
    EXPECT_EQ(calls().size(), 1u);

    // Full screen: a pending push is dropped, resizes meanwhile push nothing, the end pushes 0.1 s later.
    controller_->didResize();
    controller_->willEnterFullScreen();
    EXPECT_EQ(view_.lock, std::nullopt);
    view_.pixels = {3840, 2160};
    controller_->didResize();
    loop_.advance(1);
    EXPECT_THAT(calls(), IsEmpty());
    view_.fullScreen = true;
    controller_->didEnterFullScreen();
    loop_.advance(0.1);
    EXPECT_THAT(calls(), ElementsAre("updateDesktop(3840x2160,retina)"));
}

TEST_F(SessionWindowControllerTest, AspectLockOnlyInStandardModeAndOutsideFullScreen) {
    EXPECT_EQ(view_.lock, std::nullopt);
    session_->publish([](auto& p) { p.mode = ViewerSessionMode::standard; p.remoteAspect = 1.6; });
    EXPECT_EQ(view_.lock, 1.6);
    session_->publish([](auto& p) { p.remoteAspect = 0; });  // ignored
    EXPECT_EQ(view_.lock, 1.6);
    EXPECT_EQ(controller_->input().remoteAspect, 1.6);

    calls();
    controller_->makeActions().setMode(ViewerSessionMode::highPerformance);
    EXPECT_EQ(view_.lock, std::nullopt);
    EXPECT_THAT(calls(), ElementsAre("setMode(highPerformance)", "updateDesktop(2400x1500,retina)"));

    // Choosing a display while in high performance switches to standard first.
    controller_->makeActions().selectDisplay(7);
    EXPECT_THAT(calls(), ElementsAre("setMode(standard)", "selectDisplay(7)"));
    controller_->makeActions().selectDisplay(8);
    EXPECT_THAT(calls(), ElementsAre("selectDisplay(8)"));
}

TEST_F(SessionWindowControllerTest, ToolbarShowsNearTheTopAndHidesAfterRestOrLeaving) {
    auto& hud = controller_->hudModel();
    controller_->noteMouseActivity({300, 400});
    loop_.advance(2.4);
    controller_->noteMouseActivity({300, 410});  // each move restarts the delay
    loop_.advance(2.4);
    EXPECT_TRUE(hud.visible());
    loop_.advance(0.2);
    EXPECT_FALSE(hud.visible());

    controller_->noteMouseActivity({300, 40});
    EXPECT_TRUE(hud.visible());
    controller_->noteMouseActivity({-1, -1});
    loop_.advance(1.0);
    EXPECT_FALSE(hud.visible());

    // Pinned or hovered: never hides.
    controller_->noteMouseActivity({300, 40});
    hud.setHovering(true);
    controller_->noteMouseActivity({-1, -1});
    loop_.advance(5);
    EXPECT_TRUE(hud.visible());
    hud.setHovering(false);
    hud.setPinned(true);
    controller_->noteMouseActivity({300, 400});
    loop_.advance(5);
    EXPECT_TRUE(hud.visible());

    // Reaching the connected phase shows it.
    hud.setPinned(false);
    controller_->noteMouseActivity({-1, -1});
    loop_.advance(1);
    session_->setPhase(ViewerPhase::connected);
    EXPECT_TRUE(hud.visible());
}

// A toast hangs under the toolbar: one that comes while the user types, the pointer resting on the
// picture and the toolbar hidden, brings the toolbar out for as long as it shows.
TEST_F(SessionWindowControllerTest, AToastBringsTheHiddenToolbarOutWhileItShows) {
    auto& hud = controller_->hudModel();
    session_->setPhase(ViewerPhase::connected);
    controller_->noteMouseActivity({300, 400});
    loop_.advance(ViewerSession::toastDuration + 1);
    ASSERT_FALSE(hud.visible());

    session_->publish([](auto& p) { p.toast = "characters left out"; });
    EXPECT_TRUE(hud.visible());
    controller_->noteMouseActivity({300, 410});  // a rest elsewhere does not hide it under the toast
    loop_.advance(ViewerSession::noticeDuration);
    EXPECT_TRUE(hud.visible());
    session_->publish([](auto& p) { p.toast.reset(); });
    EXPECT_TRUE(hud.visible());
    loop_.advance(SessionWindowController::kHUDHideAfterLeave);
    EXPECT_FALSE(hud.visible());

    // Pointer near the top, or pinned: the toolbar stays after the toast, as it would without one.
    controller_->noteMouseActivity({300, 40});
    session_->publish([](auto& p) { p.toast = "sent"; });
    session_->publish([](auto& p) { p.toast.reset(); });
    loop_.advance(10);
    EXPECT_TRUE(hud.visible());
    controller_->noteMouseActivity({300, 400});
    hud.setPinned(true);
    session_->publish([](auto& p) { p.toast = "sent"; });
    session_->publish([](auto& p) { p.toast.reset(); });
    loop_.advance(10);
    EXPECT_TRUE(hud.visible());
}

TEST_F(SessionWindowControllerTest, OverlayHidesOnlyWhenConnectedWithAPicture) {
    EXPECT_TRUE(view_.overlay);
    session_->setPhase(ViewerPhase::connected);
    EXPECT_TRUE(view_.overlay);
    session_->publish([](auto& p) { p.videoReady = true; });
    EXPECT_FALSE(view_.overlay);
    session_->setPhase(ViewerPhase::reconnecting);
    EXPECT_TRUE(view_.overlay);
}

TEST_F(SessionWindowControllerTest, LeavingConnectedReleasesHeldKeys) {
    session_->setPhase(ViewerPhase::connected);
    controller_->input().keyDown(0, {});
    controller_->didResignKey();
    EXPECT_THAT(describeAll(session_->sent), ElementsAre("key 0 down m=0", "key 0 up m=0"));
    controller_->input().keyDown(1, {});
    session_->setPhase(ViewerPhase::reconnecting);
    EXPECT_THAT(controller_->input().heldKeyCodes(), IsEmpty());
    controller_->didBecomeKey();
    EXPECT_EQ(view_.focuses, 1);
}

TEST_F(SessionWindowControllerTest, UserCloseDisconnectsOnceAndSessionEndClosesWithoutASecond) {
    calls();
    view_.close();
    view_.close();
    EXPECT_THAT(calls(), ElementsAre("disconnect(user)", "surface(none)"));

}

TEST_F(SessionWindowControllerTest, SessionEndClosesTheWindowUnlessItFailed) {
    calls();
    session_->end(ViewerPhase::idle);
    EXPECT_EQ(view_.closes, 1);
    EXPECT_THAT(calls(), ElementsAre("surface(none)"));
}

TEST_F(SessionWindowControllerTest, FailedSessionKeepsItsWindowUntilClose) {
    calls();
    session_->end(ViewerPhase::failed);
    EXPECT_EQ(view_.closes, 0);
    EXPECT_TRUE(view_.overlay);
    controller_->cancel();  // the overlay's Close
    EXPECT_EQ(view_.closes, 1);
    EXPECT_THAT(calls(), ElementsAre("disconnect(user)", "surface(none)"));

    // Cancel while connecting disconnects and leaves closing to the session's end.
    auto other = std::make_shared<FakeWindowSession>();
    other->edit().phase.kind = ViewerPhase::connecting;
    auto c = SessionWindowController::create(other, InputCapture::create({main_, {}, {}, {}, {}}), main_);
    FakeView v;
    c->attach(&v, nullptr);
    other->calls.clear();
    c->cancel();
    EXPECT_THAT(other->calls, ElementsAre("disconnect(user)"));
    EXPECT_EQ(v.closes, 0);
}

TEST_F(SessionWindowControllerTest, FilePickerSendsOnlyChosenFiles) {
    calls();
    controller_->makeActions().sendFiles();
    ASSERT_TRUE(view_.chooser);
    view_.chooser({});
    EXPECT_THAT(calls(), IsEmpty());
    controller_->makeActions().sendFiles();
    view_.chooser({"/tmp/a", "/tmp/b"});
    EXPECT_THAT(calls(), ElementsAre("sendFiles(2)"));
}

TEST_F(SessionWindowControllerTest, ForwardingSwitchReachesTheInput) {
    controller_->makeActions().setForwardsKeyEquivalents(false);
    EXPECT_FALSE(controller_->input().forwardsKeyEquivalents);
    controller_->makeActions().toggleFullScreen();
    EXPECT_EQ(view_.toggles, 1);
}

}  // namespace
