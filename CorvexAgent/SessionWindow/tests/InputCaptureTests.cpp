#include "CorvexAgent/SessionWindow/InputCapture.h"
#include "CorvexAgent/SessionWindow/tests/FakeWindowSession.h"
#include "Platform/Fake/ManualLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr KeyModifiers kNone;

// An 800 × 450 view showing a 16:9 remote: view points map to the remote as x/800, y/450.
class InputCaptureTest : public ::testing::Test {
public:
    void SetUp() override {
        main_ = loop_.makeQueue("main");
        InputCapture::Dependencies d;
        d.mainQueue = main_;
        d.leftButtonIsDown = [this] { return buttonDown_; };
        d.pointerLocation = [this] { return pointer_; };
        d.releaseMonitor = [this](bool on) { monitor_ = on; };
        input_ = InputCapture::create(d);
        input_->setBounds(800, 450);
        session_->edit().phase.kind = ViewerPhase::connected;
        session_->edit().supportsPointerButtons = true;
        input_->setSession(session_);
        loop_.advance(1);  // a clock well past zero
    }
    std::vector<std::string> sent() { return describeAll(session_->sent); }
    void press(ViewPoint p, int clicks = 1) {
        buttonDown_ = true;
        pointer_ = p;
        input_->mouseDown(p, kNone, clicks);
    }
    void drag(ViewPoint p) {
        pointer_ = p;
        input_->mouseDragged(p, kNone);
    }
    void release(ViewPoint p) {
        buttonDown_ = false;
        input_->mouseUp(p, kNone);
    }

    ManualLoop loop_;
    DispatchQueuePtr main_;
    std::shared_ptr<FakeWindowSession> session_ = std::make_shared<FakeWindowSession>();
    std::shared_ptr<InputCapture> input_;
    bool buttonDown_ = false;
    bool monitor_ = false;
    std::optional<ViewPoint> pointer_;
};

TEST_F(InputCaptureTest, VideoRectangleFitsTheRemoteAspectAndNormalises) {
    struct Case {
        const char* name;
        double aspect;
        ViewRect rect;
        ViewPoint point;
        bool clamp;
        std::optional<ViewPoint> expected;
    };
    const Case cases[] = {
        {"same aspect fills the view", 16.0 / 9.0, {0, 0, 800, 450}, {200, 225}, false, ViewPoint{0.25, 0.5}},
        {"wider remote: bars above and below", 32.0 / 9.0, {0, 112.5, 800, 225}, {400, 112.5}, false, ViewPoint{0.5, 0}},
        {"narrower remote: bars left and right", 1.0, {175, 0, 450, 450}, {175, 0}, false, ViewPoint{0, 0}},
        {"a point in the bars is outside", 1.0, {175, 0, 450, 450}, {100, 100}, false, std::nullopt},
        {"the maximum edge is outside", 1.0, {175, 0, 450, 450}, {625, 10}, false, std::nullopt},
        {"clamped to the edge", 1.0, {175, 0, 450, 450}, {900, -20}, true, ViewPoint{1, 0}},
        {"no aspect: the whole view", 0, {0, 0, 800, 450}, {800, 450}, true, ViewPoint{1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        input_->remoteAspect = c.aspect;
        EXPECT_EQ(input_->videoRect(), c.rect);
        EXPECT_EQ(input_->normalized(c.point, c.clamp), c.expected);
    }
    input_->setBounds(0, 450);
    EXPECT_EQ(input_->normalized({0, 0}, true), std::nullopt);
}

TEST_F(InputCaptureTest, PressAndReleaseOnAHostWithPointerButtons) {
    press({200, 225});
    release({200, 225});
    press({200, 225}, 2);
    release({200, 225});
    EXPECT_THAT(sent(), ElementsAre("leftDown 0.25,0.5 n=1", "leftUp 0.25,0.5 n=1", "leftDown 0.25,0.5 n=2",
                                    "leftUp 0.25,0.5 n=2"));
    EXPECT_FALSE(input_->isTrackingPress());
    EXPECT_FALSE(monitor_);
}

TEST_F(InputCaptureTest, LegacyHostClicksAtReleaseAndDragsBeyondThreePoints) {
    session_->edit().supportsPointerButtons = false;
    press({200, 225});
    drag({202, 227});  // 2.8 pt: still a click
    EXPECT_THAT(sent(), IsEmpty());
    release({202, 227});
    EXPECT_THAT(sent(), ElementsAre("leftClick 0.25,0.5"));

    press({200, 225});
    drag({240, 225});
    release({400, 225});
    EXPECT_THAT(sent(), ElementsAre("leftDown 0.25,0.5", "move 0.3,0.5", "leftUp 0.5,0.5"));
}

TEST_F(InputCaptureTest, DragClampsAtTheEdgeAndPressInTheBarsSendsNothing) {
    input_->remoteAspect = 1.0;  // video from x 175 to 625
    press({100, 100});
    EXPECT_FALSE(input_->isTrackingPress());
    release({100, 100});
    EXPECT_THAT(sent(), IsEmpty());

    press({400, 225});
    drag({1000, -50});
    release({1000, -50});
    EXPECT_THAT(sent(), ElementsAre("leftDown 0.5,0.5 n=1", "move 1,0", "leftUp 1,0 n=1"));
}

TEST_F(InputCaptureTest, ReleaseOutsideTheWindowIsNoticedByTheSampler) {
    press({200, 225});
    EXPECT_TRUE(monitor_);
    // The pointer left the window and no drag events come: the sampler follows it...
    pointer_ = ViewPoint{400, 225};
    loop_.advance(InputCapture::kSampleInterval);
    EXPECT_THAT(sent(), ElementsAre("leftDown 0.25,0.5 n=1", "move 0.5,0.5"));
    // ...and sees the button up: the release goes out one tick later at the last position.
    buttonDown_ = false;
    pointer_.reset();
    loop_.advance(InputCapture::kSampleInterval);
    EXPECT_THAT(sent(), IsEmpty());
    loop_.advance(InputCapture::kSampleInterval);
    EXPECT_THAT(sent(), ElementsAre("leftUp 0.5,0.5 n=1"));
    EXPECT_FALSE(monitor_);
    loop_.advance(1);
    EXPECT_THAT(sent(), IsEmpty());

    // The release monitor's report of a release elsewhere ends the press at once.
    press({200, 225});
    input_->releasedElsewhere(kNone);
    EXPECT_THAT(sent(), ElementsAre("leftDown 0.25,0.5 n=1", "leftUp 0.25,0.5 n=1"));
}

TEST_F(InputCaptureTest, LosingTheConnectionDropsThePressWithoutARelease) {
    press({200, 225});
    session_->edit().phase.kind = ViewerPhase::reconnecting;
    loop_.advance(InputCapture::kSampleInterval);
    EXPECT_THAT(sent(), ElementsAre("leftDown 0.25,0.5 n=1"));
    EXPECT_FALSE(input_->isTrackingPress());
}

TEST_F(InputCaptureTest, MovesAreCoalescedToTheNewestEveryFourMilliseconds) {
    input_->mouseMoved({80, 45}, kNone);
    loop_.advance(0.001);
    input_->mouseMoved({160, 90}, kNone);
    loop_.advance(0.001);
    input_->mouseMoved({240, 135}, kNone);
    EXPECT_THAT(sent(), ElementsAre("move 0.1,0.1"));
    loop_.advance(0.0019);
    EXPECT_THAT(sent(), IsEmpty());
    loop_.advance(0.0002);
    EXPECT_THAT(sent(), ElementsAre("move 0.3,0.3"));

    // A press flushes a waiting move first, so the move never follows the button.
    loop_.advance(0.001);
    input_->mouseMoved({400, 225}, kNone);
    press({400, 225});
    EXPECT_THAT(sent(), ElementsAre("move 0.5,0.5", "leftDown 0.5,0.5 n=1"));
}

TEST_F(InputCaptureTest, NothingIsSentWhileNotConnected) {
    session_->edit().phase.kind = ViewerPhase::connecting;
    input_->mouseMoved({80, 45}, kNone);
    press({200, 225});
    release({200, 225});
    input_->rightMouseDown({200, 225}, {});
    input_->scrollWheel({0, 1, false, ScrollInput::Phase::none, kNone});
    EXPECT_FALSE(input_->keyDown(0, kNone));  // the window's own handling decides
    EXPECT_FALSE(input_->takesShortcut(8, KeyModifiers::command));
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(InputCaptureTest, ScrollPhases) {
    using P = ScrollInput::Phase;
    struct Step {
        ScrollInput input;
        const char* expected;  // nullptr: nothing sent
    };
    const Step steps[] = {
        {{0, 1, false, P::none, kNone}, "scroll 0,10"},  // a wheel notch: ten times its line delta
        {{0, 0, false, P::none, kNone}, nullptr},
        {{0, -3, true, P::changed, kNone}, "scroll 0,-3 began"},  // changed without began
        {{0, -4, true, P::changed, kNone}, "scroll 0,-4 changed"},
        {{0, -2, true, P::ended, kNone}, "scroll 0,0 ended v"},
        {{0, -6, true, P::momentum, kNone}, "scroll 0,-6"},
        {{0, 0, true, P::momentum, kNone}, nullptr},
        {{1, 0, true, P::began, kNone}, "scroll 1,0 began"},
        {{2, 0, true, P::changed, kNone}, "scroll 2,0 changed"},
        {{0, 0, true, P::cancelled, kNone}, "scroll 0,0 ended v"},
    };
    for (const auto& s : steps) {
        input_->scrollWheel(s.input);
        const auto got = sent();
        if (s.expected) {
            EXPECT_THAT(got, ElementsAre(s.expected));
        } else {
            EXPECT_THAT(got, IsEmpty());
        }
    }
}

TEST_F(InputCaptureTest, HeldKeysAreReleasedWhenInputIsCleared) {
    const KeyModifiers shift = KeyModifiers::shift;
    input_->modifierKey(56, true, shift);
    input_->modifierKey(56, true, shift);  // auto-repeat of the modifier: nothing new
    input_->keyDown(0, shift);
    press({200, 225});  // with Shift still held on the remote
    EXPECT_THAT(sent(), ElementsAre("key 56 down m=8", "key 0 down m=8", "leftDown 0.25,0.5 n=1 m=8"));
    input_->clearInputState();
    auto released = sent();
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released[0], "leftUp 0.25,0.5 n=1 m=8");
    EXPECT_THAT(std::vector<std::string>(released.begin() + 1, released.end()),
                ::testing::UnorderedElementsAre("key 56 up m=0", "key 0 up m=0"));
    EXPECT_THAT(input_->heldKeyCodes(), IsEmpty());
    input_->modifierKey(56, false, kNone);  // its real release later changes nothing
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(InputCaptureTest, CommandShortcutsAreForwardedAsOneStrokeUnlessFullScreen) {
    const KeyModifiers cmd = KeyModifiers::command;
    input_->modifierKey(55, true, cmd);
    ASSERT_TRUE(input_->takesShortcut(8, cmd));
    input_->shortcutDown(8, cmd);
    input_->keyUp(8, cmd);  // the local release was already sent
    input_->modifierKey(55, false, kNone);
    EXPECT_THAT(sent(), ElementsAre("key 55 down m=1", "key 8 down m=1", "key 8 up m=1", "key 55 up m=0"));
    EXPECT_THAT(input_->heldKeyCodes(), IsEmpty());

    EXPECT_FALSE(input_->takesShortcut(3, cmd | KeyModifiers::control));  // ⌃⌘F stays with the window
    EXPECT_TRUE(input_->takesShortcut(3, cmd));
    EXPECT_FALSE(input_->takesShortcut(8, KeyModifiers::control));
    input_->forwardsKeyEquivalents = false;
    EXPECT_FALSE(input_->takesShortcut(8, cmd));
}

TEST_F(InputCaptureTest, FullScreenShortcutThatReachesTheViewIsNotSent) {
    // No window shortcut took the press: the view hands it over, and it still stays local.
    const KeyModifiers both = KeyModifiers::command | KeyModifiers::control;
    EXPECT_FALSE(input_->keyDown(3, both));
    EXPECT_TRUE(input_->keyUp(3, kNone));  // modifiers already let go
    EXPECT_THAT(sent(), IsEmpty());
    input_->keyDown(3, kNone);
    input_->keyUp(3, kNone);
    EXPECT_THAT(sent(), ElementsAre("key 3 down m=0", "key 3 up m=0"));
}

TEST_F(InputCaptureTest, CapsLockPressesWhenItLocksAndReleasesWhenItUnlocks) {
    input_->capsLockPressed(kNone);
    input_->keyDown(0, kNone);
    input_->keyUp(0, kNone);
    input_->capsLockPressed(kNone);
    EXPECT_THAT(sent(), ElementsAre("key 57 down m=0", "key 0 down m=0", "key 0 up m=0", "key 57 up m=0"));
    // The lock is not a held key: clearing input must not flip the remote's lock.
    input_->capsLockPressed(kNone);
    sent();
    input_->clearInputState();
    EXPECT_THAT(sent(), IsEmpty());
}

// Right Alt (AltGr on many layouts) puts no modifier of its own in the toolkit's state, yet the remote
// must keep it down for every key typed while it is held.
TEST_F(InputCaptureTest, KeysTypedWhileRightAltIsHeldCarryOption) {
    const KeyModifiers option = KeyModifiers::option;
    input_->modifierKey(61, true, option);
    for (uint16_t code : {12, 14, 26}) {  // q e 7
        input_->keyDown(code, kNone);
        input_->keyUp(code, kNone);
    }
    input_->modifierKey(61, false, kNone);
    input_->keyDown(12, kNone);
    EXPECT_THAT(sent(), ElementsAre("key 61 down m=2", "key 12 down m=2", "key 12 up m=2", "key 14 down m=2",
                                    "key 14 up m=2", "key 26 down m=2", "key 26 up m=2", "key 61 up m=0",
                                    "key 12 down m=0"));
}

// Command and Control wait for what follows: the remote gets them just before a key, press or scroll
// of its own, as a tap when released alone, and not at all when their combination acted here.
TEST_F(InputCaptureTest, CommandAndControlPressesWaitForWhatFollows) {
    const KeyModifiers cmd = KeyModifiers::command, ctl = KeyModifiers::control;
    input_->modifierKey(55, true, cmd);
    input_->mouseMoved({400, 225}, cmd);
    loop_.advance(0.01);
    EXPECT_THAT(sent(), ElementsAre("move 0.5,0.5"));  // the remote holds no Command yet
    input_->keyDown(0, cmd);
    input_->keyUp(0, cmd);
    input_->modifierKey(55, false, kNone);
    EXPECT_THAT(sent(), ElementsAre("key 55 down m=1", "key 0 down m=1", "key 0 up m=1", "key 55 up m=0"));

    // Alone, and Control+Command with nothing else: taps, in the order pressed, held together.
    input_->modifierKey(59, true, ctl);
    input_->modifierKey(55, true, ctl | cmd);
    input_->modifierKey(59, false, cmd);
    input_->modifierKey(55, false, kNone);
    EXPECT_THAT(sent(), ElementsAre("key 59 down m=4", "key 55 down m=5", "key 59 up m=1", "key 55 up m=0"));

    // A press and a scroll take them along.
    input_->modifierKey(59, true, ctl);
    press({200, 225});
    release({200, 225});
    ScrollInput wheel;
    wheel.dy = 1;
    wheel.modifiers = ctl;
    input_->scrollWheel(wheel);
    input_->modifierKey(59, false, kNone);
    EXPECT_THAT(sent(), ElementsAre("key 59 down m=4", "leftDown 0.25,0.5 n=1 m=4", "leftUp 0.25,0.5 n=1 m=4",
                                    "scroll 0,10", "key 59 up m=0"));

    // Taken here: nothing at all, and nothing left held; the next combination goes on as usual.
    input_->forwardsKeyEquivalents = false;
    input_->modifierKey(59, true, ctl);
    input_->modifierKey(55, true, ctl | cmd);
    input_->pressedLocally(46);
    input_->keyUp(46, ctl | cmd);
    input_->modifierKey(55, false, ctl);
    input_->modifierKey(59, false, kNone);
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_THAT(input_->heldKeyCodes(), IsEmpty());
    input_->modifierKey(55, true, cmd);
    input_->keyDown(0, cmd);
    input_->clearInputState();
    EXPECT_THAT(sent(), ElementsAre("key 55 down m=1", "key 0 down m=1", "key 0 up m=0", "key 55 up m=0"));
    input_->modifierKey(59, true, ctl);
    input_->clearInputState();  // still waiting: never sent, so nothing to release
    input_->modifierKey(59, false, kNone);
    EXPECT_THAT(sent(), IsEmpty());
}

// The desktop's own shortcut took the key while Super waited: seen as its grab of the keyboard, as
// the key's release without its press, or by Super's release going to the desktop too, so that the
// next key comes without it. None of the combination's keys reach the remote, nothing is left held.
TEST_F(InputCaptureTest, ACombinationTheDesktopTookSendsNothing) {
    const KeyModifiers cmd = KeyModifiers::command;
    input_->forwardsKeyEquivalents = false;
    input_->modifierKey(55, true, cmd);
    input_->desktopTookKey();
    input_->modifierKey(55, false, kNone);

    input_->modifierKey(55, true, cmd);
    input_->keyUp(2, cmd);
    input_->modifierKey(55, false, kNone);
    EXPECT_THAT(sent(), IsEmpty());

    input_->modifierKey(55, true, cmd);
    input_->keyDown(0, kNone);
    input_->keyUp(0, kNone);
    EXPECT_THAT(sent(), ElementsAre("key 0 down m=0", "key 0 up m=0"));
    EXPECT_THAT(input_->heldKeyCodes(), IsEmpty());
}

TEST_F(InputCaptureTest, CapsLockStartsFromTheKeyboardsRealState) {
    input_->setCapsLocked(true);  // on before the window had the keyboard
    input_->capsLockPressed(kNone);
    input_->capsLockPressed(kNone);
    EXPECT_THAT(sent(), ElementsAre("key 57 up m=0", "key 57 down m=0"));
}

TEST_F(InputCaptureTest, RightClickAndText) {
    input_->rightMouseDown({600, 45}, {});
    input_->rightMouseDown({-5, 45}, {});
    EXPECT_TRUE(input_->text("你好"));
    EXPECT_FALSE(input_->text(""));
    EXPECT_THAT(sent(), ElementsAre("rightClick 0.75,0.1", "text 你好"));
}

TEST_F(InputCaptureTest, PointerActivityIsReported) {
    std::vector<ViewPoint> seen;
    input_->onMouseActivity = [&](ViewPoint p) { seen.push_back(p); };
    input_->mouseMoved({10, 20}, kNone);
    input_->mouseExited();
    EXPECT_THAT(seen, ElementsAre(ViewPoint{10, 20}, ViewPoint{-1, -1}));
}

}  // namespace
