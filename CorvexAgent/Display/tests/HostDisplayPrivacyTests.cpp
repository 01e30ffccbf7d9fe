// The privacy decisions and the Esc way back, on the manual loop with a fake helper client and a fake
// key watch. Sessions are opaque handles here: the controller only compares them.

#include "CorvexAgent/Display/HostDisplayPrivacy.h"
#include "CorvexAgent/Display/tests/OpaqueSession.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

namespace {

constexpr DisplayID kVirtual = 9;

class FakeKeyWatch : public LocalKeyWatch {
public:
    explicit FakeKeyWatch(int& alive) : alive_(alive) { ++alive_; }
    ~FakeKeyWatch() override { --alive_; }
    bool isEscapeDown() const override { return down; }
    bool down = false;

private:
    int& alive_;
};

class Privacy : public ::testing::Test {
public:
    Privacy() {
        virtualDisplay.id = kVirtual;
        virtualDisplay.active = true;
        virtualDisplay.main = true;
        auto factory = [this](DispatchQueuePtr, std::function<void(const LocalKeyWatch::Event&)> onEscape,
                              std::function<void()> onLost) -> std::unique_ptr<LocalKeyWatch> {
            ++watchStarts;
            if (!watchAvailable) return nullptr;
            auto watch = std::make_unique<FakeKeyWatch>(watchesAlive);
            liveWatch = watch.get();
            press = [this, onEscape](bool down, bool repeat) {
                liveWatch->down = down;
                onEscape({down, repeat});
            };
            lose = onLost;
            return watch;
        };
        HostDisplayPrivacy::Environment env;
        env.mainQueue = main;
        env.escape = LocalEscapeMonitor::create(main, factory);
        env.disableOutputs = [this](uint32_t id, const HostDisplayPrivacy::Layout& layout) {
            disabledWith.push_back({id, layout});
            off = disableSucceeds;
            return disableSucceeds;
        };
        env.restoreOutputs = [this] {
            ++restoreCalls;
            if (restoreSucceeds) off = false;
            return restoreSucceeds;
        };
        env.outputBusy = [this] { return off; };
        env.physicalLayoutSnapshot = [this] { return snapshot; };
        env.currentID = [this] { return current; };
        env.virtualID = [] { return std::optional<DisplayID>(kVirtual); };
        env.isOwnedVirtual = [this](DisplayID id) { return id == kVirtual && owned; };
        env.display = [this](DisplayID id) -> std::optional<DisplayDescription> {
            if (id != kVirtual) return std::nullopt;
            return virtualDisplay;
        };
        env.currentSession = [this] { return currentSession; };
        env.endSession = [this](const std::shared_ptr<AgentSession>& s) { ended.push_back(s); };
        privacy = HostDisplayPrivacy::create(env);
        privacy->changed = [this] { ++changes; };
    }

    // A session that began, took the snapshot and sent a frame from the virtual display.
    void streamingOnVirtual() {
        privacy->beginSession(false, true);
        privacy->didSendFrame(kVirtual, session);
    }
    void switchOff() {
        streamingOnVirtual();
        privacy->update(true, kVirtual);
        ASSERT_TRUE(privacy->outputDisconnected());
    }

    ManualLoop loop;
    DispatchQueuePtr main = loop.makeQueue("main");
    std::shared_ptr<AgentSession> session = fakeSession();
    std::shared_ptr<AgentSession> currentSession = session;
    HostDisplayPrivacy::Layout snapshot = {{"0c6b3f5e-0000-4000-8000-00000000000a", {0, 0}}};
    std::optional<DisplayID> current = kVirtual;
    bool owned = true;
    DisplayDescription virtualDisplay;
    bool watchAvailable = true;
    bool disableSucceeds = true;
    bool restoreSucceeds = true;
    bool off = false;

    int watchStarts = 0;
    int watchesAlive = 0;
    FakeKeyWatch* liveWatch = nullptr;
    std::function<void(bool down, bool repeat)> press;
    std::function<void()> lose;
    std::vector<std::pair<uint32_t, HostDisplayPrivacy::Layout>> disabledWith;
    int restoreCalls = 0;
    int changes = 0;
    std::vector<std::shared_ptr<AgentSession>> ended;
    std::shared_ptr<HostDisplayPrivacy> privacy;
};

}  // namespace

TEST_F(Privacy, SwitchesOffOnlyAfterAFrameFromTheVirtualDisplayWithTheWatchRunning) {
    privacy->beginSession(false, true);
    EXPECT_EQ(privacy->originalLayout(), snapshot);
    privacy->update(true, kVirtual);
    EXPECT_TRUE(disabledWith.empty());  // no frame from the virtual display yet

    privacy->didSendFrame(kVirtual, fakeSession());  // not the current session: ignored
    privacy->didSendFrame(kVirtual + 1, session);    // not the virtual display: ignored
    EXPECT_EQ(changes, 0);
    privacy->didSendFrame(kVirtual, session);
    EXPECT_EQ(changes, 1);

    privacy->update(true, kVirtual);
    ASSERT_EQ(disabledWith.size(), 1u);
    EXPECT_EQ(disabledWith[0].first, kVirtual);
    EXPECT_EQ(disabledWith[0].second, snapshot);
    EXPECT_TRUE(privacy->outputDisconnected());
    EXPECT_EQ(watchStarts, 1);
    EXPECT_EQ(watchesAlive, 1);
    EXPECT_FALSE(privacy->useCurtainForSession());

    // Not wanted any more: back on, and the watch goes.
    privacy->update(false, kVirtual);
    EXPECT_FALSE(privacy->outputDisconnected());
    EXPECT_FALSE(off);
    EXPECT_EQ(watchesAlive, 0);
}

TEST_F(Privacy, AFailedConditionWhileOffRestoresAndKeepsTheCurtainForTheSession) {
    struct Case {
        const char* name;
        std::function<void(Privacy&)> breakIt;
    };
    const Case cases[] = {
        {"another session is current", [](Privacy& t) { t.currentSession = fakeSession(); }},
        {"capture moved to another display", [](Privacy& t) { t.current = 3; }},
        {"the display is not ours", [](Privacy& t) { t.owned = false; }},
        {"the display went inactive", [](Privacy& t) { t.virtualDisplay.active = false; }},
        {"the display is mirrored", [](Privacy& t) { t.virtualDisplay.mirrored = true; }},
        {"the display is not main", [](Privacy& t) { t.virtualDisplay.main = false; }},
        {"no layout snapshot", [](Privacy& t) { t.privacy->setOriginalLayout({}); }},
        {"capture of it was lost", [](Privacy& t) { t.privacy->lostCapture(t.session); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Privacy& t = *this;
        t.currentSession = t.session;
        t.current = kVirtual;
        t.owned = true;
        t.virtualDisplay.active = t.virtualDisplay.main = true;
        t.virtualDisplay.mirrored = false;
        switchOff();
        c.breakIt(t);
        privacy->update(true, kVirtual);
        EXPECT_FALSE(privacy->outputDisconnected());
        EXPECT_FALSE(off);
        EXPECT_TRUE(privacy->useCurtainForSession());

        // The rest of this session keeps the outputs on, even once everything holds again.
        const size_t disables = disabledWith.size();
        t.currentSession = t.session;
        t.current = kVirtual;
        t.owned = true;
        t.virtualDisplay.active = t.virtualDisplay.main = true;
        t.virtualDisplay.mirrored = false;
        privacy->setOriginalLayout(snapshot);
        privacy->didSendFrame(kVirtual, session);
        privacy->update(true, kVirtual);
        EXPECT_EQ(disabledWith.size(), disables);
    }
}

TEST_F(Privacy, RefusedSwitchOffOrNoEscWatchMeansCurtain) {
    for (int refuse = 0; refuse < 2; ++refuse) {
        SCOPED_TRACE(refuse ? "the helper refused" : "no Esc watch");
        watchAvailable = refuse == 1;
        disableSucceeds = refuse == 0;
        const size_t disables = disabledWith.size();
        streamingOnVirtual();
        EXPECT_FALSE(privacy->useCurtainForSession());
        privacy->update(true, kVirtual);
        EXPECT_FALSE(privacy->outputDisconnected());
        EXPECT_TRUE(privacy->useCurtainForSession());
        EXPECT_EQ(disabledWith.size(), disables + (refuse ? 1 : 0));  // without the watch it never asks
    }
}

TEST_F(Privacy, RestoreRetriesEverySecondAndUpdateWaitsForIt) {
    switchOff();
    restoreSucceeds = false;
    EXPECT_FALSE(privacy->restore());
    EXPECT_TRUE(privacy->restorePending());
    EXPECT_FALSE(privacy->restore());  // a retry is already pending: no second one
    const int before = restoreCalls;

    privacy->update(true, kVirtual);  // inert while restoring
    EXPECT_EQ(restoreCalls, before);
    EXPECT_EQ(disabledWith.size(), 1u);

    loop.advance(1.0);
    EXPECT_EQ(restoreCalls, before + 1);
    EXPECT_TRUE(privacy->restorePending());
    const int changesBefore = changes;
    restoreSucceeds = true;
    loop.advance(1.0);
    EXPECT_EQ(changes, changesBefore + 1);
    EXPECT_FALSE(privacy->restorePending());
    EXPECT_FALSE(off);
    loop.advance(5.0);
    EXPECT_EQ(restoreCalls, before + 2);
}

TEST_F(Privacy, HoldingEscForASecondRestoresAndEndsTheSession) {
    switchOff();
    // A short press does nothing; auto-repeat does not restart the one-second check.
    press(true, false);
    loop.advance(0.6);
    press(false, false);
    loop.advance(1.0);
    EXPECT_TRUE(privacy->outputDisconnected());
    EXPECT_TRUE(ended.empty());

    press(true, false);
    loop.advance(0.5);
    press(true, true);
    loop.advance(0.5);
    EXPECT_FALSE(privacy->outputDisconnected());
    EXPECT_FALSE(off);
    EXPECT_TRUE(privacy->useCurtainForSession());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], session);

    // The same session does not switch off again.
    privacy->update(true, kVirtual);
    EXPECT_EQ(disabledWith.size(), 1u);
}

TEST_F(Privacy, EscIsIgnoredWhileTheOutputsAreOnAndALostWatchRestores) {
    streamingOnVirtual();
    EXPECT_EQ(watchStarts, 0);  // nothing listens while the outputs are on

    switchOff();
    const int changesBefore = changes;
    lose();
    loop.runReady();
    EXPECT_FALSE(privacy->outputDisconnected());
    EXPECT_TRUE(privacy->useCurtainForSession());
    EXPECT_EQ(changes, changesBefore + 1);
    EXPECT_TRUE(ended.empty());
}

TEST_F(Privacy, BeginSessionKeepsOrTakesTheLayoutSnapshot) {
    privacy->beginSession(false, true);
    snapshot = {{"0c6b3f5e-0000-4000-8000-00000000000b", {0, 0}}};
    privacy->beginSession(true, true);  // a virtual display exists: the earlier snapshot stays
    EXPECT_EQ(privacy->originalLayout().count("0c6b3f5e-0000-4000-8000-00000000000a"), 1u);
    privacy->beginSession(false, false);  // the host does not allow disconnecting displays
    EXPECT_TRUE(privacy->originalLayout().empty());
    privacy->didSendFrame(kVirtual, session);
    privacy->update(true, kVirtual);
    EXPECT_TRUE(disabledWith.empty());
    EXPECT_FALSE(privacy->useCurtainForSession());
}
