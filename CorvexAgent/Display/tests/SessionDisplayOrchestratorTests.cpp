#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"

#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "CorvexAgent/Display/tests/SessionDisplayFixture.h"
#include "Platform/Core/UserDefaults.h"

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
    EXPECT_EQ(DisplayTarget::requestedVirtualMode(), (DisplayTarget::SessionVirtualDisplayMode{1500, 1000, 3000, 2000}));
    EXPECT_EQ(system_->display(*v)->pixelWidth, 3000);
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

    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 3840, 2160, false)));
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
    ASSERT_TRUE(orchestrator_->applyRequest(request(true, 2560, 1440, false)));
    loop_.advance(0.7);
    ASSERT_FALSE(isMain(a_));

    system_->setMaxFramebuffer(8000, 8000);  // no room for the larger display: creation fails
    EXPECT_TRUE(orchestrator_->applyRequest(request(true, 7680, 4320, false)));  // the old display is gone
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
    EXPECT_EQ(orchestrator_->virtualDisplayConfig(), (VirtualDisplayRequest::Configuration{5120, 2880, true}));
    EXPECT_EQ(system_->createCount(), 1);
    loop_.advance(0.7);
    EXPECT_EQ(prewarms_, 1);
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
