#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Display/InputInjector.h"
#include "CorvexKit/FeatureNegotiation.h"
#include "Platform/Fake/RecordingEventPoster.h"
#include "CorvexKit/FileChunk.h"
#include "HostSessionFixture.h"

#include <gmock/gmock.h>

TEST_F(HostSessionTest, HeartbeatsAreAnsweredAndSilenceEndsTheSession) {
    ViewerDevice device;
    auto viewer = pairAndAuthenticate(device, device.hello());
    ASSERT_NE(viewer->last<HelloAck>(), nullptr);
    const size_t before = viewer->received().size();
    viewer->send(Heartbeat{});
    loop.runReady();
    const auto names = viewer->caseNames();
    EXPECT_EQ(std::vector<std::string>(names.begin() + long(before), names.end()),
              (std::vector<std::string>{"heartbeat", "captureAlive"}));

    loop.advance(10);  // last heartbeat 10 s ago at the 10 s check: alive
    EXPECT_FALSE(viewer->ended());
    loop.advance(5);
    EXPECT_TRUE(viewer->ended());
    EXPECT_EQ(server->session()->closeReason(), CaseControlEnd::heartbeatTimeout);
    EXPECT_TRUE(sawStatus("客户端失联，结束会话"));
    EXPECT_EQ(AgentSession::current(), nullptr);
}

// A 16 MiB control frame of nested arrays is refused by the decoder without being built, and the
// session answers the next heartbeat as usual.
TEST_F(HostSessionTest, AHostileNestedControlFrameIsDroppedAndTheSessionGoesOn) {
    ViewerDevice device;
    auto viewer = pairAndAuthenticate(device, device.hello());
    ASSERT_NE(viewer->last<HelloAck>(), nullptr);
    Bytes nested(size_t(16) << 20, uint8_t('['));
    std::fill(nested.begin() + long(nested.size() / 2), nested.end(), uint8_t(']'));
    ASSERT_EQ(ControlMessage::decode(nested).error.kind, ControlDecodeError::Kind::tooComplex);

    const size_t before = viewer->received().size();
    viewer->sendRaw(WireFrame{WireKind::control, std::move(nested)}.encoded());
    viewer->send(Heartbeat{});
    loop.runReady();
    EXPECT_FALSE(viewer->ended());
    const auto names = viewer->caseNames();
    EXPECT_EQ(std::vector<std::string>(names.begin() + long(before), names.end()),
              (std::vector<std::string>{"heartbeat", "captureAlive"}));
}

TEST_F(HostSessionTest, HostStopRefusesTheSameControlSessionAndAsksForALegacyOne) {
    ViewerDevice device;
    const Uuid session = *Uuid::random();
    auto viewer = pairAndAuthenticate(device, device.hello(std::nullopt, std::nullopt, session));
    ASSERT_NE(viewer->last<HelloAck>(), nullptr);
    lockOnDisconnect = true;
    server->session()->close(true);
    loop.runReady();
    EXPECT_EQ(viewer->last<AuthFailed>()->code, "hostEnded");
    EXPECT_TRUE(viewer->ended());
    loop.advance(5.1);
    EXPECT_EQ(screenLocks, 1);
    EXPECT_FALSE(sawStatus("未能锁定屏幕"));

    // The same control session comes back: refused after its (valid) response.
    auto again = connect();
    again->send(device.hello(std::nullopt, std::nullopt, session));
    loop.runReady();
    const auto hostKey = *TrustStore::publicKeyData();
    again->send(device.respond(hostKey, again->last<AuthChallenge>()->nonce));
    loop.runReady();
    EXPECT_EQ(again->last<AuthFailed>()->code, "hostEnded");

    // A legacy viewer (no control session) needs the local user's approval.
    auto legacy = connect();
    legacy->send(device.hello());
    loop.runReady();
    legacy->send(device.respond(hostKey, legacy->last<AuthChallenge>()->nonce));
    loop.runReady();
    ASSERT_FALSE(approvals.empty());
    EXPECT_TRUE(approvals.back().reconnectingAfterLocalEnd);
    answerApproval(true);
    EXPECT_NE(legacy->last<HelloAck>(), nullptr);
}

TEST_F(HostSessionTest, AFailedLockAfterTheSessionIsReportedNeverAssumed) {
    ViewerDevice device;
    auto viewer = pairAndAuthenticate(device, device.hello());
    ASSERT_NE(viewer->last<HelloAck>(), nullptr);
    lockOnDisconnect = true;
    lockSucceeds = false;
    server->session()->close(false);
    loop.advance(4.9);
    EXPECT_EQ(screenLocks, 0);
    loop.advance(0.2);
    EXPECT_EQ(screenLocks, 1);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), (HostStatus{"未能锁定屏幕", std::nullopt}));
}

TEST_F(HostSessionTest, ViewerExitEndsWithItsReasonOnlyWithTheFeature) {
    struct Case {
        ViewerExit exit;
        CaseControlEnd reason;
    } cases[] = {{ViewerExit::disconnected, CaseControlEnd::viewerStop},
                 {ViewerExit::suspended, CaseControlEnd::viewerSuspended},
                 {ViewerExit::reconfiguring, CaseControlEnd::viewerReconfigured}};
    ViewerDevice device;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.exit));
        auto viewer = TrustStore::trustedDevices().empty() ? pairAndAuthenticate(device, device.hello()) : nullptr;
        if (!viewer) {
            viewer = connect();
            viewer->send(device.hello());
            loop.runReady();
            viewer->send(device.respond(*TrustStore::publicKeyData(), viewer->last<AuthChallenge>()->nonce));
            loop.runReady();
        }
        viewer->send(c.exit);
        loop.runReady();
        EXPECT_TRUE(viewer->ended());
        EXPECT_EQ(server->session()->closeReason(), c.reason);
    }
    auto without = connect();
    without->send(device.hello(std::nullopt));
    loop.runReady();
    without->send(device.respond(*TrustStore::publicKeyData(), without->last<AuthChallenge>()->nonce));
    loop.runReady();
    without->send(ViewerExit::suspended);
    loop.runReady();
    EXPECT_FALSE(without->ended());
}

TEST_F(HostSessionTest, HelloAckIsResentWhenTheCurtainStatusChanges) {
    ViewerDevice device;
    auto viewer = pairAndAuthenticate(device, device.hello(std::vector<std::string>{"machp"}));
    ASSERT_EQ(viewer->count<HelloAck>(), 1u);
    EXPECT_EQ(viewer->last<HelloAck>()->curtainStatus, PhysicalCurtainStatus::off);
    server->session()->physicalCurtainChanged(PhysicalCurtainStatus::active, true);
    loop.runReady();
    EXPECT_EQ(viewer->count<HelloAck>(), 2u);
    EXPECT_EQ(viewer->last<HelloAck>()->curtainStatus, PhysicalCurtainStatus::active);
    server->session()->physicalCurtainChanged(PhysicalCurtainStatus::active, true);
    loop.runReady();
    EXPECT_EQ(viewer->count<HelloAck>(), 2u);  // nothing changed, nothing sent

    // With the outputs off, 4 s of silence ends the session.
    loop.advance(4.5);
    EXPECT_TRUE(viewer->ended());
}

TEST_F(HostSessionTest, DisplaySelection) {
    ViewerDevice device;
    auto viewer = pairAndAuthenticate(device, device.hello(std::vector<std::string>{"existingDisplaysOnly"}));
    ASSERT_FALSE(selected.empty());
    EXPECT_EQ(selected.front(), 1u);  // existing displays only: the system main display
    viewer->send(SelectDisplay{7});   // not selectable: only the description again
    loop.runReady();
    EXPECT_EQ(viewer->count<HelloAck>(), 2u);
    viewer->send(SelectDisplay{2});
    loop.runReady();
    EXPECT_EQ(selected.back(), 2u);
    EXPECT_TRUE(sawStatus("切换到显示器 %@…"));
}

TEST_F(HostSessionTest, FullScreenFitHoldsTheLeaseUntilItFailsASelectionMovesOrTheSessionEnds) {
    ViewerDevice device;
    screen.current.reset();  // no capture runs here: keep the geometry unchanged across the fit
    auto viewer = pairAndAuthenticate(
        device, device.hello(std::vector<std::string>{"viewerExit1", "macFullscreenFit", "existingDisplaysOnly"}));
    ASSERT_EQ(viewer->last<HelloAck>()->macFullscreenActive, false);
    VirtualDisplayRequest fit;
    fit.enabled = true;
    fit.width = 3024;
    fit.height = 1964;
    fit.macFullscreen = true;
    fit.macFullscreenRequestID = 7;

    viewer->send(fit);
    loop.runReady();
    ASSERT_EQ(leaseRequests.size(), 1u);
    const std::string owner = leaseRequests[0].second;
    EXPECT_FALSE(owner.empty());
    EXPECT_EQ(viewer->last<HelloAck>()->macFullscreenActive, true);
    EXPECT_EQ(viewer->last<HelloAck>()->macFullscreenRequestID, 7u);

    // A resync that finds the lease gone releases it and tells the viewer.
    leaseHolds = false;
    server->session()->scheduleScreenResync(0, false);
    loop.advance(0.01);
    EXPECT_EQ(leaseEnds, std::vector<std::string>{owner});
    EXPECT_EQ(viewer->last<HelloAck>()->macFullscreenActive, false);

    // Fitted again, then another display is selected: the fit is given up.
    leaseHolds = true;
    fit.macFullscreenRequestID = 8;
    viewer->send(fit);
    loop.runReady();
    EXPECT_EQ(viewer->last<HelloAck>()->macFullscreenRequestID, 8u);
    viewer->send(SelectDisplay{2});
    loop.runReady();
    EXPECT_EQ(leaseEnds.size(), 2u);
    EXPECT_FALSE(server->session()->fullscreenActive());

    // A refused fit leaves it inactive; the close ends whatever this owner might still hold.
    leaseGranted = false;
    viewer->send(fit);
    loop.runReady();
    EXPECT_EQ(viewer->last<HelloAck>()->macFullscreenActive, false);
    server->session()->close(false);
    loop.runReady();
    EXPECT_EQ(leaseEnds.size(), 3u);
    EXPECT_EQ(leaseEnds.back(), owner);
}

TEST_F(HostSessionTest, FullScreenRequestsOfAViewerWithoutTheFeatureAreIgnored) {
    ViewerDevice device;
    auto viewer = pairAndAuthenticate(device, device.hello());
    VirtualDisplayRequest fit;
    fit.enabled = true;
    fit.width = 3024;
    fit.height = 1964;
    fit.macFullscreen = true;
    viewer->send(fit);
    loop.runReady();
    EXPECT_TRUE(leaseRequests.empty());
    EXPECT_FALSE(server->session()->changingDisplay());
}

namespace {

// A host whose sessions inject into a recording keyboard through the real event tap.
class HostInputTest : public HostSessionTest {
protected:
    void configure(HostEnvironment& environment) override {
        environment.makeInjector = [this](DispatchQueuePtr sessionQueue) {
            InputInjector::Environment input;
            input.poster = poster;
            input.makeQueue = [this](std::string label) { return loop.makeQueue(std::move(label)); };
            input.mainQueue = mainQueue;
            if (gestureKeys) input.gestureKeys = gestureKeys;
            return InputInjector::create(std::move(sessionQueue), std::move(input));
        };
        // The display the viewer sees, where its pointer events land.
        environment.capturedBounds = [] { return std::optional<ScreenRect>(ScreenRect{0, 0, 1920, 1080}); };
    }

    // The keys a viewer's Command+C and Control+C press on this host.
    std::vector<std::string> commandAndControlC(const std::vector<std::string>& features) {
        ViewerDevice device;
        auto viewer = pairAndAuthenticate(device, device.hello(features));
        poster->calls.clear();
        for (auto [key, modifier] : {std::pair{uint16_t(55), KeyModifiers::command}, {uint16_t(59), KeyModifiers::control}}) {
            viewer->send(KeyEvent{key, true, modifier});
            viewer->send(KeyEvent{8, true, modifier});
            viewer->send(KeyEvent{8, false, modifier});
            viewer->send(KeyEvent{key, false, KeyModifiers{}});
        }
        loop.runReady();
        return poster->calls;
    }

    // A viewer's texts and gestures, each sent once, in one session: the notice kinds it was told.
    std::vector<std::string> noticesAfter(const std::vector<std::string>& features, const std::vector<ControlMessage>& input) {
        ViewerDevice device;
        auto viewer = pairAndAuthenticate(device, device.hello(features));
        poster->calls.clear();
        for (const ControlMessage& message : input) viewer->send(message);
        loop.runReady();
        std::vector<std::string> kinds;
        for (const ControlMessage& message : viewer->received()) {
            if (const auto* notice = message.get<HostNotice>()) kinds.push_back(notice->kind);
        }
        return kinds;
    }

    std::shared_ptr<RecordingEventPoster> poster = std::make_shared<RecordingEventPoster>();
    // The desktop's bindings for gestures; empty: the injector's own gesture handling.
    std::function<std::optional<std::vector<std::string>>(SystemGesture)> gestureKeys;
};

const std::vector<std::string> kNoticeViewer = {"viewerExit1", std::string(HostNotice::featureKey)};

// Characters the desktop cannot type are left out and the rest is typed; the viewer hears of it once
// for the session, however many texts lose characters.
TEST_F(HostInputTest, LeftOutCharactersAreToldOnceAndTheRestIsTyped) {
    poster->untypable = {U'\u00FC', U'\u00DF', U'\u4F60'};
    EXPECT_EQ(noticesAfter(kNoticeViewer, {TextInput{"Gr\u00FC\u00DFe", {}}, TextInput{"ok", {}},
                                           TextInput{"\u4F60\u597D", {}}}),
              std::vector<std::string>{std::string(HostNotice::textLeftOut)});
    EXPECT_EQ(poster->calls, (std::vector<std::string>{"text U+0047 U+0072 U+0065", "text U+006F U+006B", "text U+597D"}));
}

TEST_F(HostInputTest, TextTypedWholeTellsNothing) {
    poster->untypable = {U'\u00FC'};
    EXPECT_EQ(noticesAfter(kNoticeViewer, {TextInput{"echo hello", {}}}), std::vector<std::string>{});
    EXPECT_EQ(poster->calls.size(), 1u);
}

// Gestures and shortcuts without an action on the desktop (here no lock) press nothing; the viewer
// hears of each kind once, apart from the left-out characters.
TEST_F(HostInputTest, UnboundGesturesAndShortcutsAreToldOnceEach) {
    gestureKeys = [](SystemGesture gesture) -> std::optional<std::vector<std::string>> {
        if (gesture == SystemGesture::spaceLeft) return std::vector<std::string>{"LCTL", "LALT", "LEFT"};
        return std::nullopt;
    };
    poster->untypable = {U'\u00FC'};
    const TextInput lock{"q", KeyModifiers::command | KeyModifiers::control};
    EXPECT_EQ(noticesAfter(kNoticeViewer, {SystemGesture::showDesktop, SystemGesture::spaceLeft, TextInput{"\u00FC", {}},
                                           SystemGesture::missionControl, lock, lock}),
              (std::vector<std::string>{std::string(HostNotice::gestureUnbound), std::string(HostNotice::textLeftOut),
                                        std::string(HostNotice::shortcutUnbound)}));
}

// A viewer that did not offer the notice (an older one) never receives a message it does not know.
TEST_F(HostInputTest, AViewerWithoutNoticesIsToldNothing) {
    gestureKeys = [](SystemGesture) { return std::optional<std::vector<std::string>>(); };
    poster->untypable = {U'\u00FC'};
    EXPECT_EQ(noticesAfter({"viewerExit1"}, {TextInput{"\u00FC", {}}, SystemGesture::showDesktop}),
              std::vector<std::string>{});
}

TEST_F(HostInputTest, AnotherViewersCommandIsControl) {
    EXPECT_EQ(commandAndControlC({"viewerExit1"}),
              (std::vector<std::string>{"key LCTL down", "key AB03 down", "key AB03 up", "key LCTL up",
                                        "key LCTL down", "key AB03 down", "key AB03 up", "key LCTL up"}));
}

TEST_F(HostInputTest, OurViewersCommandIsSuperAndControlStaysControl) {
    EXPECT_EQ(commandAndControlC({"viewerExit1", std::string(CommandKeyIsSuper::featureKey)}),
              (std::vector<std::string>{"key LWIN down", "key AB03 down", "key AB03 up", "key LWIN up",
                                        "key LCTL down", "key AB03 down", "key AB03 up", "key LCTL up"}));
}

TEST_F(HostInputTest, MediaConnectionAttachesByTokenAndIsDroppedAlone) {
    ViewerDevice device;
    auto viewer = pairAndAuthenticate(device, device.hello());
    const Bytes token = *viewer->last<HelloAck>()->mediaToken;

    auto wrong = connect();
    wrong->sendRaw(WireFrame{WireKind::mediaHello, Bytes(16, 0)}.encoded());
    loop.runReady();
    EXPECT_TRUE(wrong->ended());

    // Input is taken from the control connection only: a click on the media connection is dropped,
    // the same click on the control connection reaches the desktop.
    PointerEvent click;
    click.kind = PointerEvent::Kind::leftClick;
    const Bytes clickFrame = *ControlMessage(click).encodedFrame();
    poster->clear();
    auto media = connect();
    Bytes first = WireFrame{WireKind::mediaHello, token}.encoded();
    first.insert(first.end(), clickFrame.begin(), clickFrame.end());
    media->sendRaw(first);
    loop.runReady();
    EXPECT_FALSE(media->ended());
    EXPECT_EQ(server->session()->mediaConnection()->id(), listener->accepted().back()->id());
    EXPECT_EQ(server->session()->videoRoute(), server->session()->mediaConnection());
    EXPECT_EQ(poster->calls, std::vector<std::string>{});
    viewer->sendRaw(clickFrame);
    loop.runReady();
    EXPECT_THAT(poster->calls, ::testing::IsSupersetOf({"button 1 down", "button 1 up"}));

    media->connection()->finish();
    loop.runReady();
    EXPECT_EQ(server->session()->mediaConnection(), nullptr);
    EXPECT_FALSE(viewer->ended());
    EXPECT_EQ(server->session()->videoRoute(), server->session()->controlConnection());
}

}  // namespace
