// The session display orchestration bound to the real privacy controller and curtain, as the program
// binds them: a fake helper client, a fake Esc watch and fake curtain panels over the simulated
// displays. A session that asks for blanking gets the curtain at once, the outputs off after the first
// frame from our display, and every way the session ends brings the outputs back and the panels down.
//
//   [A 0,0 1920x1080 (main)][B 1920,0 2560x1440]   + our virtual display while a session runs

#include "CorvexAgent/Display/DisplayOutputSession.h"
#include "CorvexAgent/Display/HostDisplayPrivacy.h"
#include "CorvexAgent/Display/PhysicalDisplayCurtain.h"
#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"
#include "CorvexAgent/Display/tests/OpaqueSession.h"
#include "CorvexAgent/Display/tests/SessionDisplayFixture.h"
#include "CorvexAgent/Shell/HostWiring.h"
#include "Platform/Core/UserDefaults.h"

#include <map>
#include <set>

namespace {

class FakeKeyWatch : public LocalKeyWatch {
public:
    bool isEscapeDown() const override { return down; }
    bool down = false;
};

// One panel per covered screen; the screens are the simulated system's active displays.
class FakePanels : public CurtainWindows {
public:
    explicit FakePanels(std::shared_ptr<FakeDisplaySystem> system) : system_(std::move(system)) {}
    std::vector<Screen> screens() override
    {
        std::vector<Screen> list;
        for (const auto& d : system_->activeDisplays().value_or(std::vector<DisplayDescription>{})) {
            list.push_back({d.id, d.bounds});
        }
        return list;
    }
    bool cover(DisplayID id, const DisplayRect&, const std::string&, std::function<void()>) override
    {
        covered.insert(id);
        return true;
    }
    void remove(DisplayID id) override { covered.erase(id); }
    void observeScreens(std::function<void()>) override {}

    std::set<DisplayID> covered;

private:
    std::shared_ptr<FakeDisplaySystem> system_;
};

// Public: the table of session ends below reaches into it.
class DisplayPrivacyWiring : public SessionDisplayFixture {
public:
    using SessionDisplayFixture::loop_;

    void SetUp() override
    {
        SessionDisplayFixture::SetUp();
        defaults_ = std::make_unique<UserDefaults>((dir_ / "defaults.json").string());

        // The helper client: no helper program, its journal a flag; the switch-off itself is faked
        // in the privacy controller's environment below.
        DisplayOutputSession::Environment outputEnv;
        outputEnv.bundleID = "test.bundle";
        outputEnv.mainQueue = main_;
        outputEnv.pending = [this](const std::string&) { return journalLeft_; };
        output_ = DisplayOutputSession::create(outputEnv);

        auto watchFactory = [this](DispatchQueuePtr, std::function<void(const LocalKeyWatch::Event&)> onEscape,
                                   std::function<void()>) -> std::unique_ptr<LocalKeyWatch> {
            auto watch = std::make_unique<FakeKeyWatch>();
            auto* raw = watch.get();
            pressEscape_ = [raw, onEscape](bool down) {
                raw->down = down;
                onEscape({down, false});
            };
            return watch;
        };
        HostDisplayPrivacy::Environment privacyEnv;
        privacyEnv.mainQueue = main_;
        privacyEnv.escape = LocalEscapeMonitor::create(
            main_, escapeWatch_ ? watchFactory : LocalEscapeMonitor::WatchFactory());
        privacyEnv.disableOutputs = [this](uint32_t id, const HostDisplayPrivacy::Layout& layout) {
            switchedOffFor_ = id;
            outputsOff_ = !layout.empty();
            return outputsOff_;
        };
        privacyEnv.restoreOutputs = [this] {
            ++restores_;
            if (restoreWorks_) outputsOff_ = false;
            return restoreWorks_;
        };
        privacyEnv.outputBusy = [this] { return outputsOff_; };
        privacyEnv.physicalLayoutSnapshot = [] { return HostDisplayPrivacy::Layout{{"uuid-a", {0, 0}}, {"uuid-b", {1920, 0}}}; };
        privacyEnv.currentID = [] { return DisplayTarget::currentID(); };
        privacyEnv.virtualID = [] { return DisplayTarget::virtualID(); };
        privacyEnv.isOwnedVirtual = [](DisplayID id) { return DisplayTarget::isOwnedVirtual(id); };
        privacyEnv.display = [this](DisplayID id) { return system_->display(id); };
        privacyEnv.currentSession = [this] { return session_; };
        privacyEnv.endSession = [this](const std::shared_ptr<AgentSession>& s) {
            if (s == session_) ++sessionsEndedByHost_;
        };
        privacy_ = HostDisplayPrivacy::create(privacyEnv);

        PhysicalDisplayCurtain::Environment curtainEnv;
        auto panels = std::make_unique<FakePanels>(system_);
        panels_ = panels.get();
        curtainEnv.mainQueue = main_;
        curtainEnv.windows = std::move(panels);
        curtainEnv.virtualID = [] { return DisplayTarget::virtualID(); };
        curtainEnv.mirrorID = [] { return std::optional<DisplayID>(); };
        curtainEnv.isOwnedVirtual = [](DisplayID id) { return DisplayTarget::isOwnedVirtual(id); };
        curtainEnv.display = [this](DisplayID id) { return system_->display(id); };
        curtainEnv.activeDisplays = [this] { return system_->activeDisplays(); };
        curtain_ = PhysicalDisplayCurtain::create(std::move(curtainEnv));

        SessionDisplayOrchestrator::Environment env = orchestratorEnvironment(defaults_.get());
        env.disconnectLocalDisplays = [this] { return disconnectSetting_; };
        env.session.currentPeerName = [] { return std::string("Viewer Mac"); };
        env.session.reportCurtainStatus = [this](PhysicalCurtainStatus status, bool off) { reported_ = {status, off}; };
        bindDisplayPrivacy(env, privacy_, curtain_, output_);
        orchestrator_ = SessionDisplayOrchestrator::create(std::move(env));
        followDisplayPrivacy(orchestrator_, privacy_, curtain_);
    }
    void TearDown() override
    {
        orchestrator_.reset();
        privacy_.reset();
        curtain_.reset();
        output_.reset();
        SessionDisplayFixture::TearDown();
    }

    // A session that asks for blanking on a 1920x1080 display of ours (made, or kept from the session
    // before), which is main 0.7 s later.
    DisplayID startBlankingSession()
    {
        session_ = fakeSession();
        orchestrator_->setSessionActive(true, true);
        VirtualDisplayRequest request;
        request.enabled = true;
        request.width = 1920;
        request.height = 1080;
        request.hiDPI = false;
        request.blankPhysical = true;
        (void)orchestrator_->applyRequest(request);
        loop_.advance(0.7);
        const auto id = DisplayTarget::virtualID();
        EXPECT_TRUE(id && isMain(*id));
        return id.value_or(0);
    }
    // The host session's hook after a frame from our display went out.
    void frameSent(DisplayID id) { privacy_->didSendFrame(id, session_); }
    std::set<DisplayID> physicalIDs() const { return {a_, b_}; }

    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<DisplayOutputSession> output_;
    std::shared_ptr<HostDisplayPrivacy> privacy_;
    std::shared_ptr<PhysicalDisplayCurtain> curtain_;
    FakePanels* panels_ = nullptr;
    std::shared_ptr<SessionDisplayOrchestrator> orchestrator_;
    std::shared_ptr<AgentSession> session_;
    std::function<void(bool)> pressEscape_;

    bool escapeWatch_ = true;  // false: the desktop has no local Esc watch (a GNOME session today)
    bool disconnectSetting_ = true;
    bool journalLeft_ = false;
    bool outputsOff_ = false;
    bool restoreWorks_ = true;
    int restores_ = 0;
    int sessionsEndedByHost_ = 0;
    std::optional<uint32_t> switchedOffFor_;
    std::pair<PhysicalCurtainStatus, bool> reported_{PhysicalCurtainStatus::off, false};
};

TEST_F(DisplayPrivacyWiring, CurtainUntilTheFirstFrameThenOutputsOff)
{
    const DisplayID ours = startBlankingSession();
    ASSERT_NE(ours, 0u);
    // No frame from our display yet: the outputs stay on and the panels cover both physical screens.
    EXPECT_FALSE(switchedOffFor_);
    EXPECT_EQ(panels_->covered, physicalIDs());
    EXPECT_EQ(reported_, std::make_pair(PhysicalCurtainStatus::active, false));

    frameSent(ours);
    EXPECT_EQ(switchedOffFor_, ours);
    EXPECT_TRUE(privacy_->outputDisconnected());
    EXPECT_TRUE(panels_->covered.empty());  // nothing left to cover
    EXPECT_EQ(reported_, std::make_pair(PhysicalCurtainStatus::active, true));

    // Without the user's setting the curtain is the only privacy there is.
    orchestrator_->setSessionActive(false, true);
    disconnectSetting_ = false;
    switchedOffFor_.reset();
    frameSent(startBlankingSession());
    EXPECT_FALSE(switchedOffFor_);
    EXPECT_EQ(panels_->covered, physicalIDs());
}

TEST_F(DisplayPrivacyWiring, EveryEndBringsTheOutputsBack)
{
    struct Case {
        const char* name;
        std::function<void(DisplayPrivacyWiring&)> end;
        int endedByHost;
    };
    const Case cases[] = {
        {"session ends", [](DisplayPrivacyWiring& t) { t.orchestrator_->setSessionActive(false, true); }, 0},
        {"the program quits",
         [](DisplayPrivacyWiring& t) {
             t.orchestrator_->markTerminating();
             EXPECT_TRUE(t.orchestrator_->restoreOutputs());
         },
         0},
        {"Esc held on the local keyboard",
         [](DisplayPrivacyWiring& t) {
             t.pressEscape_(true);
             t.loop_.advance(LocalEscapeMonitor::kHoldSeconds);
             // The host ends the session; its end reaches the orchestration as any other.
             t.orchestrator_->setSessionActive(false, true);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        frameSent(startBlankingSession());
        ASSERT_TRUE(outputsOff_);
        c.end(*this);
        EXPECT_FALSE(outputsOff_);
        EXPECT_FALSE(privacy_->outputDisconnected());
        EXPECT_TRUE(panels_->covered.empty());
        EXPECT_EQ(reported_, std::make_pair(PhysicalCurtainStatus::off, false));
        EXPECT_EQ(sessionsEndedByHost_, c.endedByHost);
    }
}

TEST_F(DisplayPrivacyWiring, AHelperThatCannotRestoreYetIsRetriedAndTheCurtainCoversMeanwhile)
{
    frameSent(startBlankingSession());
    ASSERT_TRUE(outputsOff_);
    // Capture of our display is lost: the curtain takes over, but the helper does not answer yet.
    restoreWorks_ = false;
    privacy_->lostCapture(session_);
    EXPECT_TRUE(outputsOff_);
    EXPECT_EQ(panels_->covered, physicalIDs());
    const int tried = restores_;
    loop_.advance(HostDisplayPrivacy::kRetrySeconds * 2);
    EXPECT_GT(restores_, tried);

    restoreWorks_ = true;
    loop_.advance(HostDisplayPrivacy::kRetrySeconds);
    EXPECT_FALSE(outputsOff_);
    // For the rest of this session the curtain stays the privacy: no second switch-off.
    switchedOffFor_.reset();
    frameSent(*DisplayTarget::virtualID());
    EXPECT_FALSE(switchedOffFor_);
    EXPECT_EQ(panels_->covered, physicalIDs());
    EXPECT_EQ(reported_, std::make_pair(PhysicalCurtainStatus::active, false));
}

// Where no local Esc watch can run, a local user would have no way back from blanked screens: neither
// the curtain nor the switch-off happens, and the viewer learns the screens stay uncovered.
TEST_F(DisplayPrivacyWiring, WithoutALocalEscWatchTheScreensStayUncoveredAndTheViewerIsToldSo)
{
    EXPECT_TRUE(LocalEscapeMonitor::systemWatchFactory(DesktopBackend::x11));
    TearDown();
    escapeWatch_ = false;
    SetUp();
    const DisplayID ours = startBlankingSession();
    ASSERT_NE(ours, 0u);
    EXPECT_TRUE(panels_->covered.empty());
    EXPECT_EQ(reported_, std::make_pair(PhysicalCurtainStatus::unavailable, false));
    frameSent(ours);
    EXPECT_FALSE(switchedOffFor_);
    EXPECT_FALSE(privacy_->outputDisconnected());
    EXPECT_TRUE(panels_->covered.empty());
    EXPECT_EQ(reported_, std::make_pair(PhysicalCurtainStatus::unavailable, false));
}

TEST_F(DisplayPrivacyWiring, LaunchRecoveryAsksTheHelperClient)
{
    // A journal left by a crashed run: without a helper program to start, nothing counts as back and
    // the launch recovery keeps waiting (and blanking nothing).
    journalLeft_ = true;
    orchestrator_->recoverDisplayStateOnLaunch();
    EXPECT_TRUE(orchestrator_->awaitingLaunchRecovery());
    journalLeft_ = false;
    loop_.advance(SessionDisplayOrchestrator::kLaunchRecoveryRetryDelay);
    EXPECT_FALSE(orchestrator_->awaitingLaunchRecovery());
}

}  // namespace
