#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"

#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "CorvexAgent/Display/tests/SessionDisplayFixture.h"
#include "Platform/Core/UserDefaults.h"

#include <functional>

namespace {

class OrchestratorTest : public SessionDisplayFixture {
protected:
    void SetUp() override
    {
        SessionDisplayFixture::SetUp();
        defaults_ = std::make_unique<UserDefaults>((dir_ / "defaults.json").string());
        SessionDisplayOrchestrator::Environment env = orchestratorEnvironment(defaults_.get());
        env.disconnectLocalDisplays = [this] { return disconnectSetting_; };
        env.invalidatePrewarm = [this] { ++invalidations_; };
        env.prewarm = [this] { ++prewarms_; };
        env.privacy.restore = [this] { return outputsBack_; };
        env.privacy.outputDisconnected = [this] { return outputsOff_; };
        env.privacy.update = [this](bool requested, std::optional<DisplayID>) { switchOffWished_ = requested; };
        env.privacy.beginSession = [this](bool keepingVirtual, bool) { beganKeeping_ = keepingVirtual; };
        env.curtain.show = [this](std::optional<DisplayID>, const std::string& name) {
            curtainShown_ = true;
            curtainViewer_ = name;
        };
        env.curtain.hide = [this] { curtainShown_ = false; };
        env.curtain.status = [this] { return curtainShown_ ? PhysicalCurtainStatus::active : PhysicalCurtainStatus::off; };
        env.session.currentPeerName = [] { return std::string("Viewer Mac"); };
        env.session.reportCurtainStatus = [this](PhysicalCurtainStatus status, bool off) {
            reported_.push_back({status, off});
        };
        env.outputs.pending = [this] { return journalLeft_; };
        env.outputs.restoreOutputs = [this] { return outputsBack_; };
        env.viewerFrameRate = [this] { return viewerFrameRate_; };
        env.outputs.recoverFullscreenMode = [this] {
            ++fullscreenRecoveries_;
            leftoverAtFullscreenRecovery_ = leftover_ && system_->display(*leftover_);
        };
        orchestrator_ = SessionDisplayOrchestrator::create(env);
    }
    void TearDown() override
    {
        orchestrator_.reset();
        SessionDisplayFixture::TearDown();
    }

    static VirtualDisplayRequest request(bool enabled, std::optional<int64_t> w = std::nullopt,
                                         std::optional<int64_t> h = std::nullopt, std::optional<bool> hi = std::nullopt,
                                         std::optional<bool> blank = std::nullopt)
    {
        VirtualDisplayRequest r;
        r.enabled = enabled;
        r.width = w;
        r.height = h;
        r.hiDPI = hi;
        r.blankPhysical = blank;
        return r;
    }

    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<SessionDisplayOrchestrator> orchestrator_;
    bool disconnectSetting_ = false;
    int viewerFrameRate_ = 0;
    bool outputsBack_ = true;
    bool outputsOff_ = false;
    bool journalLeft_ = false;
    bool switchOffWished_ = false;
    bool beganKeeping_ = false;
    bool curtainShown_ = false;
    std::string curtainViewer_;
    int invalidations_ = 0;
    int prewarms_ = 0;
    int fullscreenRecoveries_ = 0;
    std::optional<DisplayID> leftover_;  // a display a crashed run left, when the test adds one
    bool leftoverAtFullscreenRecovery_ = false;
    std::vector<std::pair<PhysicalCurtainStatus, bool>> reported_;
};

TEST_F(OrchestratorTest, SessionCreatesTheDisplayMakesItMainAndRestoresEverythingAtTheEnd)
{
    EXPECT_FALSE(orchestrator_->applyRequest(request(true)));  // no managed session yet
    EXPECT_FALSE(orchestrator_->hasVirtualDisplay());

    orchestrator_->setSessionActive(true, true);
    EXPECT_TRUE(orchestrator_->panelState().connected);
    EXPECT_EQ(orchestrator_->panelState().controllerName, "Viewer Mac");

    EXPECT_TRUE(orchestrator_->applyRequest(request(true, 3000, 2000, true)));
    auto v = DisplayTarget::virtualID();
    ASSERT_TRUE(v);
    EXPECT_TRUE(orchestrator_->panelState().virtualDisplayOn);
    // HiDPI is point-sized on X: the display runs 1500 x 1000 pixels, the size a person sees.
    EXPECT_EQ(DisplayTarget::requestedVirtualMode(), (DisplayTarget::SessionVirtualDisplayMode{1500, 1000, 1500, 1000}));
    EXPECT_EQ(system_->display(*v)->rootBounds.width, 1500);
    EXPECT_EQ(system_->display(*v)->rootBounds.height, 1000);
    EXPECT_EQ(invalidations_, 1);
    EXPECT_FALSE(curtainShown_);  // blankPhysical absent

    loop_.advance(0.7);
    EXPECT_TRUE(isMain(*v));
    EXPECT_EQ(prewarms_, 0);  // the session prepares its own capture
    EXPECT_TRUE(recordExists());

    // The same resolved size changes nothing.
    EXPECT_FALSE(orchestrator_->applyRequest(request(true, 3001, 2001, true)));
    EXPECT_EQ(DisplayTarget::virtualID(), v);

    orchestrator_->setSessionActive(false, true);
    EXPECT_FALSE(orchestrator_->panelState().connected);
    loop_.advance(2.9);
    EXPECT_TRUE(orchestrator_->hasVirtualDisplay());
    loop_.advance(0.2);
    EXPECT_FALSE(orchestrator_->hasVirtualDisplay());
    EXPECT_FALSE(DisplayTarget::virtualID());
    EXPECT_FALSE(system_->display(*v));
    loop_.advance(4.0);
    EXPECT_EQ(physical(), original_);
    EXPECT_TRUE(isMain(a_));
    EXPECT_FALSE(recordExists());
}

TEST_F(OrchestratorTest, ResizeRebuildsAndANewSessionReusesAKeptDisplay)
{
    orchestrator_->setSessionActive(true, true);
    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 2560, 1440, false)));
    auto first = DisplayTarget::virtualID();
    loop_.advance(0.7);

    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 1920, 1200, false)));
    auto second = DisplayTarget::virtualID();
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(system_->display(*first));
    loop_.advance(0.7);
    EXPECT_TRUE(isMain(*second));
    EXPECT_EQ(record()->preConnect, original_);

    // Session ends; a new one begins 2 s later: the display stays and is made main again.
    orchestrator_->setSessionActive(false, true);
    loop_.advance(2.0);
    orchestrator_->setSessionActive(true, true);
    EXPECT_TRUE(beganKeeping_);
    loop_.advance(5.0);
    EXPECT_EQ(DisplayTarget::virtualID(), second);
    EXPECT_TRUE(isMain(*second));
}

TEST_F(OrchestratorTest, FailedRebuildReportsTheChangeAndRestoresTheArrangement)
{
    orchestrator_->setSessionActive(true, true);
    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 1920, 1080, false)));
    loop_.advance(0.7);
    ASSERT_FALSE(isMain(a_));

    system_->setMaxFramebuffer(4480 + 2000, 8000);  // no room for the wider display: creation fails
    EXPECT_TRUE(orchestrator_->applyRequest(request(true, 2400, 1440, false)));  // the old display is gone
    EXPECT_FALSE(orchestrator_->hasVirtualDisplay());
    EXPECT_FALSE(DisplayTarget::virtualID());
    EXPECT_FALSE(orchestrator_->panelState().virtualDisplayOn);
    loop_.advance(4.0);
    EXPECT_EQ(physical(), original_);
    EXPECT_TRUE(isMain(a_));
    EXPECT_FALSE(recordExists());
}

TEST_F(OrchestratorTest, RequestsThatChangeNothing)
{
    orchestrator_->setSessionActive(true, true);
    reported_.clear();
    EXPECT_FALSE(orchestrator_->applyRequest(request(false)));  // nothing to remove
    EXPECT_EQ(reported_.size(), 1u);                           // the curtain state is still reported

    DisplayTarget::setLocallyOwned(true);
    EXPECT_FALSE(orchestrator_->applyRequest(request(true, 1920, 1080, false, true)));
    EXPECT_FALSE(orchestrator_->hasVirtualDisplay());
    EXPECT_FALSE(curtainShown_);
    EXPECT_EQ(reported_.back().first, PhysicalCurtainStatus::unavailable);  // asked for, not shown
}

TEST_F(OrchestratorTest, CurtainFollowsTheRequestAndTheOutputs)
{
    orchestrator_->setSessionActive(true, true);
    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 1920, 1080, false, true)));
    EXPECT_TRUE(curtainShown_);
    EXPECT_EQ(curtainViewer_, "Viewer Mac");
    EXPECT_FALSE(switchOffWished_);
    EXPECT_EQ(reported_.back(), std::make_pair(PhysicalCurtainStatus::active, false));

    // With the setting on, outputs are wished off; once they are off the panels go away.
    disconnectSetting_ = true;
    outputsOff_ = true;
    orchestrator_->syncCurtain();
    EXPECT_TRUE(switchOffWished_);
    EXPECT_FALSE(curtainShown_);
    EXPECT_EQ(reported_.back(), std::make_pair(PhysicalCurtainStatus::active, true));

    // Changed screens run the decision again only while the outputs are to go off.
    for (const bool disconnect : {false, true}) {
        disconnectSetting_ = disconnect;
        const size_t before = reported_.size();
        orchestrator_->screensChanged();
        EXPECT_EQ(reported_.size(), before + (disconnect ? 1 : 0)) << disconnect;
    }

    outputsOff_ = false;
    orchestrator_->setSessionActive(false, true);
    EXPECT_FALSE(switchOffWished_);
    EXPECT_FALSE(curtainShown_);
    EXPECT_EQ(reported_.back(), std::make_pair(PhysicalCurtainStatus::off, false));
}

TEST_F(OrchestratorTest, RemovalWaitsForTheOutputsToComeBack)
{
    orchestrator_->setSessionActive(true, true);
    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 1920, 1080, false)));
    loop_.advance(0.7);
    outputsBack_ = false;
    EXPECT_TRUE(orchestrator_->applyRequest(request(false)));
    EXPECT_TRUE(orchestrator_->hasVirtualDisplay());
    loop_.advance(2.0);
    EXPECT_TRUE(orchestrator_->hasVirtualDisplay());
    EXPECT_TRUE(orchestrator_->hasPendingVirtualMutation());

    outputsBack_ = true;
    loop_.advance(1.0);
    EXPECT_FALSE(orchestrator_->hasVirtualDisplay());
    loop_.advance(4.0);
    EXPECT_EQ(physical(), original_);
}

TEST_F(OrchestratorTest, EnableAutoCreatesTheDefaultDisplayOnce)
{
    orchestrator_->enableAuto();
    loop_.runReady();
    EXPECT_FALSE(orchestrator_->hasVirtualDisplay());  // no managed session

    orchestrator_->setSessionActive(true, true);
    orchestrator_->enableAuto();
    orchestrator_->enableAuto();
    loop_.runReady();
    ASSERT_TRUE(orchestrator_->hasVirtualDisplay());
    // The largest physical display's size (B), at 60 Hz: not a 5K desktop at 120 Hz.
    EXPECT_EQ(orchestrator_->virtualDisplayConfig(), (VirtualDisplayRequest::Configuration{2560, 1440, false}));
    auto d = system_->display(*DisplayTarget::virtualID());
    EXPECT_EQ(d->rootBounds.width, 2560);
    EXPECT_DOUBLE_EQ(d->refreshHz, 60);
    EXPECT_EQ(system_->createCount(), 1);
    loop_.advance(0.7);
    EXPECT_EQ(prewarms_, 1);
}

// Sizes are held to a display of at most 2560 pixels on its long edge (point-sized for HiDPI), the
// aspect kept and the sides cut to the step.
TEST(SessionDisplaySizes, RequestsAreHeldToWhatTheHostCanServe)
{
    struct Case {
        int64_t width, height;
        bool hiDPI;
        VirtualDisplayRequest::Configuration expected;
    };
    const Case cases[] = {
        {5120, 2880, true, {5120, 2880, true}},    // a 2560 x 1440 display: within the limit
        {7680, 4320, true, {5120, 2880, true}},    // 3840 x 2160 points scaled to 2560 x 1440
        {3840, 2160, false, {2560, 1440, false}},
        {2160, 3840, false, {1440, 2560, false}},  // portrait: the long edge is the height
        {7680, 720, false, {2560, 240, false}},
        {2560, 1600, false, {2560, 1600, false}},
        {1224, 765, false, {1224, 764, false}},    // small sizes only cut to the step
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.hiDPI ? " HiDPI" : ""));
        EXPECT_EQ(SessionDisplayOrchestrator::affordableConfiguration(c.width, c.height, c.hiDPI), c.expected);
    }
}

TEST_F(OrchestratorTest, DefaultDisplayFollowsTheLargestPhysicalDisplayAndTheViewersFrameRate)
{
    orchestrator_->setSessionActive(true, true);
    DisplayID uhd = 0;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int viewerFrameRate;
        VirtualDisplayRequest::Configuration expected;
        double refreshHz;
    };
    const Case cases[] = {
        {"the largest physical display", [] {}, 0, {2560, 1440, false}, 60},
        {"a viewer asking 90 Hz gets 90 Hz", [] {}, 90, {2560, 1440, false}, 90},
        {"a viewer asking 30 Hz still gets 60 Hz", [] {}, 30, {2560, 1440, false}, 60},
        {"at most 120 Hz", [] {}, 240, {2560, 1440, false}, 120},
        {"a 4K display is held to 2560 x 1440", [&] { uhd = system_->addOutput("DP-3", 4480, 0, 3840, 2160); }, 0,
         {2560, 1440, false}, 60},
        {"a portrait display keeps its shape",
         [&] {
             system_->setConnected(b_, false);
             system_->setConnected(uhd, false);
             system_->addOutput("DP-4", 1920, 0, 1440, 2560);
         },
         0, {1440, 2560, false}, 60},
        {"headless: 1920 x 1080",
         [this] {
             for (const auto& d : system_->connectedDisplays().value_or(std::vector<DisplayDescription>{})) {
                 if (d.physical) system_->setConnected(d.id, false);
             }
         },
         0, {1920, 1080, false}, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        viewerFrameRate_ = c.viewerFrameRate;
        // The local switch and a request without a size take the default too.
        orchestrator_->setLocalVirtualDisplay(true);
        ASSERT_TRUE(orchestrator_->hasVirtualDisplay());
        EXPECT_EQ(orchestrator_->virtualDisplayConfig(), c.expected);
        auto d = system_->display(*DisplayTarget::virtualID());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->pixelWidth, c.expected.pixelWidth);
        EXPECT_EQ(d->pixelHeight, c.expected.pixelHeight);
        EXPECT_DOUBLE_EQ(d->refreshHz, c.refreshHz);
        orchestrator_->setLocalVirtualDisplay(false);
        ASSERT_FALSE(orchestrator_->hasVirtualDisplay());

        EXPECT_TRUE(orchestrator_->applyRequest(request(true)));
        EXPECT_EQ(orchestrator_->virtualDisplayConfig(), c.expected);
        EXPECT_FALSE(DisplayTarget::requestedVirtualMode());  // no size asked for: nothing to confirm
        EXPECT_TRUE(orchestrator_->applyRequest(request(false)));
        loop_.advance(5.0);
    }
}

// Where the display offers the new size among its modes, a resize switches it in place: the same
// display, nothing torn down; where it does not, the display is rebuilt as before.
TEST_F(OrchestratorTest, AResizeToAnOfferedModeSwitchesTheSameDisplay)
{
    system_->offerVirtualModes(true);
    orchestrator_->setSessionActive(true, true);
    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 2560, 1600, true)));  // 1280 x 800, offers 2560 x 1600
    const auto first = DisplayTarget::virtualID();
    ASSERT_TRUE(first);
    EXPECT_EQ(system_->display(*first)->rootBounds.width, 1280);
    loop_.advance(0.7);
    ASSERT_TRUE(isMain(*first));

    EXPECT_TRUE(orchestrator_->applyRequest(request(true, 2560, 1600, false)));
    EXPECT_EQ(DisplayTarget::virtualID(), first);
    EXPECT_EQ(system_->createCount(), 1);
    EXPECT_EQ(system_->destroyCount(), 0);
    EXPECT_EQ(system_->display(*first)->bounds, (DisplayRect{0, 0, 2560, 1600}));  // main, now larger
    EXPECT_EQ(orchestrator_->virtualDisplayConfig(), (VirtualDisplayRequest::Configuration{2560, 1600, false}));
    EXPECT_EQ(DisplayTarget::requestedVirtualMode(), (DisplayTarget::SessionVirtualDisplayMode{2560, 1600, 2560, 1600}));
    loop_.advance(0.7);
    EXPECT_TRUE(isMain(*first));

    // A size it does not offer: rebuilt.
    EXPECT_TRUE(orchestrator_->applyRequest(request(true, 1920, 1080, false)));
    EXPECT_NE(DisplayTarget::virtualID(), first);
    EXPECT_EQ(system_->createCount(), 2);
}

// Our display gets smaller in a session (the viewer's window shrank): a window on it that now reaches
// past its edges comes back inside it, where the viewer can reach it, once the screens have settled. A
// window hanging off a physical display, and one that still fits, stay where they are.
TEST_F(OrchestratorTest, WindowsReachingPastOurDisplayAfterItShrinksComeBackInsideIt)
{
    // The shell's display observation, which reports every change of the screens.
    const auto watch = system_->observe(main_, [this](const DisplayChangeEvent&) { orchestrator_->screensChanged(); });
    orchestrator_->setSessionActive(true, true);
    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 1920, 1080, false)));
    loop_.advance(3.0);
    const DisplayRect large = system_->display(*DisplayTarget::virtualID())->rootBounds;
    const DisplayRect a = system_->display(a_)->rootBounds;
    auto make = [](unsigned long id, double x, double y, double w, double h) {
        WindowList::Window win;
        win.id = id;
        win.pid = 100;
        win.type = WindowList::WindowType::normal;
        win.x = x;
        win.y = y;
        win.width = w;
        win.height = h;
        return win;
    };
    windows_->windows = {make(30, large.x + 1000, large.y + 500, 600, 400),  // fits the large display only
                         make(31, large.x + 100, large.y + 100, 300, 200),   // fits the small one too
                         make(32, a.x + 100, a.bottom() - 100, 600, 400)};   // hangs off A's bottom edge
    loop_.advance(3.0);
    EXPECT_TRUE(windows_->requests.empty()) << windows_->requests.front();

    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 1280, 720, false)));
    loop_.advance(3.0);
    const DisplayRect small = system_->display(*DisplayTarget::virtualID())->rootBounds;
    ASSERT_EQ(small.width, 1280);
    const auto& moved = windows_->windows[0];
    EXPECT_GE(moved.x, small.x);
    EXPECT_GE(moved.y, small.y);
    EXPECT_LE(moved.x + moved.width, small.right());
    EXPECT_LE(moved.y + moved.height, small.bottom());
    EXPECT_EQ(moved.width, 600);
    EXPECT_EQ(windows_->requests, std::vector<std::string>{"move 30 " + std::to_string(small.right() - 600) + " " +
                                                           std::to_string(small.bottom() - 400)});
}

TEST_F(OrchestratorTest, LaunchRecoveryWaitsForTheOutputsBeforeTouchingTheRecord)
{
    const std::string idA = SessionDisplayArrangement::identityKey(system_.get(), a_);
    const std::string idB = SessionDisplayArrangement::identityKey(system_.get(), b_);
    const DisplayArrangement left = {{idA, -1920, 0, 1920, 1080, false}, {idB, 0, 0, 2560, 1440, true}};
    ASSERT_TRUE(system_->apply(DisplayConfiguration().moveOrigin(a_, -1920, 0).moveOrigin(b_, 0, 0).setMain(b_)).ok());
    DisplaySessionRecord interrupted;
    interrupted.preConnect = original_;
    interrupted.applied = left;
    writeRecord(interrupted);

    journalLeft_ = true;
    outputsBack_ = false;
    orchestrator_->recoverDisplayStateOnLaunch();
    EXPECT_TRUE(orchestrator_->awaitingLaunchRecovery());
    orchestrator_->setSessionActive(true, true);
    EXPECT_FALSE(orchestrator_->applyRequest(request(true)));  // changes wait too
    loop_.advance(1.0);
    EXPECT_TRUE(recordExists());
    EXPECT_EQ(physical(), left);
    EXPECT_EQ(fullscreenRecoveries_, 0);  // a switched mode waits for the outputs as well

    outputsBack_ = true;
    loop_.advance(1.0);
    EXPECT_FALSE(orchestrator_->awaitingLaunchRecovery());
    EXPECT_EQ(fullscreenRecoveries_, 1);
    EXPECT_EQ(physical(), original_);
    EXPECT_FALSE(recordExists());
}

TEST_F(OrchestratorTest, LaunchRecoveryRemovesACrashedRunsDisplayOnceTheOutputsAreBackBeforeTheRest)
{
    const std::string idA = SessionDisplayArrangement::identityKey(system_.get(), a_);
    const std::string idB = SessionDisplayArrangement::identityKey(system_.get(), b_);
    ASSERT_TRUE(system_->apply(DisplayConfiguration().moveOrigin(a_, -1920, 0).moveOrigin(b_, 0, 0).setMain(b_)).ok());
    DisplaySessionRecord interrupted;
    interrupted.preConnect = original_;
    interrupted.applied = {{idA, -1920, 0, 1920, 1080, false}, {idB, 0, 0, 2560, 1440, true}};
    writeRecord(interrupted);
    leftover_ = system_->addLeftoverVirtualDisplay(0xdead, 2560, 1440);

    // While the outputs are off the leftover may be all the desktop has: it stays.
    journalLeft_ = true;
    outputsBack_ = false;
    orchestrator_->recoverDisplayStateOnLaunch();
    EXPECT_TRUE(system_->display(*leftover_));

    outputsBack_ = true;
    loop_.advance(1.0);
    EXPECT_FALSE(system_->display(*leftover_));
    EXPECT_EQ(fullscreenRecoveries_, 1);
    EXPECT_FALSE(leftoverAtFullscreenRecovery_);
    EXPECT_EQ(physical(), original_);
    EXPECT_FALSE(recordExists());
}

TEST_F(OrchestratorTest, ALeftoverWaitsWhileASessionRunsAndGoesWhenItEndsWithNoDisplayOfOurs)
{
    leftover_ = system_->addLeftoverVirtualDisplay(0xdead, 2560, 1440);
    orchestrator_->setSessionActive(true, true);
    orchestrator_->recoverDisplayStateOnLaunch();
    EXPECT_TRUE(system_->display(*leftover_));
    EXPECT_EQ(fullscreenRecoveries_, 1);  // the rest of the recovery still runs

    orchestrator_->setSessionActive(false, true);
    loop_.advance(SessionDisplayOrchestrator::kRemoveAfterSessionDelay - 0.5);
    EXPECT_TRUE(system_->display(*leftover_));
    loop_.advance(0.5);
    EXPECT_FALSE(system_->display(*leftover_));
}

TEST_F(OrchestratorTest, QuitRemovesTheDisplayAndRestoresAtOnce)
{
    orchestrator_->setSessionActive(true, true);
    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 1920, 1080, false, true)));
    loop_.advance(0.7);
    auto v = DisplayTarget::virtualID();
    ASSERT_TRUE(v && isMain(*v));
    orchestrator_->prepareForQuit();
    EXPECT_FALSE(orchestrator_->hasVirtualDisplay());
    EXPECT_FALSE(system_->display(*v));
    EXPECT_FALSE(curtainShown_);
    EXPECT_EQ(physical(), original_);
    EXPECT_TRUE(isMain(a_));
    EXPECT_FALSE(recordExists());
}

}  // namespace

namespace {

// The guard hooks, recorded: "L" the layout noted (with no display of ours yet), "S" started for our
// display, "R" released.
class GuardedOrchestratorTest : public OrchestratorTest {
protected:
    void SetUp() override
    {
        SessionDisplayFixture::SetUp();
        defaults_ = std::make_unique<UserDefaults>((dir_ / "defaults.json").string());
        SessionDisplayOrchestrator::Environment env = orchestratorEnvironment(defaults_.get());
        env.guard.noteLayout = [this] {
            for (const auto& d : system_->activeDisplays().value_or(std::vector<DisplayDescription>{})) {
                EXPECT_FALSE(d.hasOwnIdentity()) << "the layout must be taken before our display joins it";
            }
            events_ += "L";
        };
        env.guard.start = [this](DisplayID id) {
            EXPECT_EQ(DisplayTarget::virtualID(), id);
            EXPECT_TRUE(system_->display(id));
            events_ += "S";
        };
        env.guard.release = [this] {
            EXPECT_FALSE(orchestrator_->hasVirtualDisplay()) << "released while our display still exists";
            events_ += "R";
        };
        orchestrator_ = SessionDisplayOrchestrator::create(env);
    }
    std::string events_;
};

}  // namespace

TEST_F(GuardedOrchestratorTest, GuardRunsFromCreationToRemovalAcrossResizes)
{
    orchestrator_->setSessionActive(true, true);
    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 2560, 1440, false)));
    EXPECT_EQ(events_, "LS");
    loop_.advance(0.7);
    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 1224, 764, false)));  // rebuilt: the first guard stays
    EXPECT_EQ(events_, "LS");

    orchestrator_->setSessionActive(false, true);
    loop_.advance(3.1);
    EXPECT_FALSE(orchestrator_->hasVirtualDisplay());
    EXPECT_EQ(events_, "LSR");

    // At quit the display goes and the guard is released after it.
    orchestrator_->setSessionActive(true, true);
    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 1920, 1080, false)));
    EXPECT_EQ(events_, "LSRLS");
    orchestrator_->prepareForQuit();
    EXPECT_EQ(events_, "LSRLSR");
    EXPECT_FALSE(DisplayTarget::virtualID());
}
