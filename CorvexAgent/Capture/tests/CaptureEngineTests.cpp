// The capture engine over fakes (display system, screen streams, compression sessions) on a manual
// loop: start sizing and failures, stop races, the frame path with its idle refresh, key-frame
// requests, quality changes, display choice and the prewarm cache.

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "Platform/Fake/FakeAudioSource.h"
#include "Platform/Fake/FakeDisplaySystem.h"
#include "Platform/Fake/FakeHevcSession.h"
#include "Platform/Fake/FakeScreenCapturer.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

namespace {

struct Harness {
    ManualLoop loop;
    DispatchQueuePtr video = loop.makeQueue("corvex.capture");
    DispatchQueuePtr audio = loop.makeQueue("corvex.capture.audio");
    std::shared_ptr<FakeDisplaySystem> displays = std::make_shared<FakeDisplaySystem>();
    std::shared_ptr<FakeScreenCapturer> screens = std::make_shared<FakeScreenCapturer>();
    FakeHevcFactory hevc;
    bool recordingAllowed = true;
    std::shared_ptr<FakeAudioSource::State> audioState = std::make_shared<FakeAudioSource::State>();
    std::vector<AudioConfig> audioConfigs;
    std::vector<AudioFramePacket> audioPackets;

    std::vector<CaptureFailure> failures;
    std::vector<VideoConfig> configs;
    std::vector<std::pair<Bytes, bool>> frames;

    void SetUp() {
        DisplayTarget::setDisplaySystem(displays);
        DisplayTarget::setSelectedID(std::nullopt);
        DisplayTarget::setVirtualID(std::nullopt);
        DisplayTarget::setMirrorID(std::nullopt);
        auto services = std::make_shared<CaptureServices>();
        services->displays = displays;
        services->screens = screens;
        services->hevc = hevc.factory();
        services->recordingAllowed = [this] { return recordingAllowed; };
        services->audio = [state = audioState] { return std::make_unique<FakeAudioSource>(state); };
        CaptureEngine::setServices(services);
        CaptureEngine::invalidatePrewarm();
    }
    void TearDown() {
        CaptureEngine::setServices(nullptr);
        DisplayTarget::setDisplaySystem(nullptr);
    }

    // `prepare` empty: quality changes prepare their encoder on the video queue.
    std::shared_ptr<CaptureEngine> make(CaptureEngine::Settings settings = {}, DispatchQueuePtr prepare = nullptr) {
        if (settings.bitrate.averageMbps == 0) settings.bitrate = {15, 20};
        CaptureEngine::Callbacks callbacks;
        callbacks.onFailure = [this](const CaptureFailure& f) { failures.push_back(f); };
        callbacks.onConfig = [this](const VideoConfig& c) { configs.push_back(c); };
        callbacks.onFrame = [this](Bytes b, bool key) { frames.emplace_back(std::move(b), key); };
        callbacks.onAudioConfig = [this](const AudioConfig& c) { audioConfigs.push_back(c); };
        callbacks.onAudioPacket = [this](const AudioFramePacket& p) { audioPackets.push_back(p); };
        return CaptureEngine::make(settings, callbacks, video, audio, std::move(prepare));
    }

    // An engine whose encoders are made on a prepare queue of their own, run by `start` or by hand.
    ManualLoop aside;
    std::shared_ptr<CaptureEngine> makeWithPrepareAside(CaptureEngine::Settings settings = {}) {
        prepareAside = true;
        return make(settings, aside.makeQueue("corvex.capture.prepare"));
    }
    bool prepareAside = false;

    std::optional<bool> start(const std::shared_ptr<CaptureEngine>& engine) {
        std::optional<bool> result;
        engine->start(std::nullopt, [&result](bool ok) { result = ok; });
        loop.runReady();
        if (prepareAside) {
            aside.runReady();
            loop.runReady();
        }
        return result;
    }

    // Submissions to the engine's current compression session (the last one made).
    const std::vector<FakeHevcSession::Submission>& submissions() { return hevc.sessions.back()->submissions; }
};

struct CaptureEngineTest : ::testing::Test, Harness {
    void SetUp() override { Harness::SetUp(); }
    void TearDown() override { Harness::TearDown(); }
};

CaptureEngine::Settings settings(int fps = 60, int maxLongEdge = 1920, std::optional<DisplayID> displayID = std::nullopt) {
    CaptureEngine::Settings s;
    s.fps = fps;
    s.maxLongEdge = maxLongEdge;
    s.displayID = displayID;
    return s;
}

}  // namespace

TEST_F(CaptureEngineTest, StartSizesTheStreamFromTheLongEdge) {
    displays->addOutput("DP-1", 0, 0, 5120, 2880);
    auto engine = make(settings(60, 1920));
    EXPECT_EQ(start(engine), true);
    EXPECT_EQ(engine->lifecycle().state, CaptureLifecycle::State::running);
    ASSERT_EQ(screens->streams.size(), 1u);
    const auto& config = screens->streams[0]->configurations[0];
    EXPECT_EQ(config.width, 1920);
    EXPECT_EQ(config.height, 1080);
    EXPECT_EQ(config.queueDepth, 6);
    EXPECT_FALSE(config.showsCursor);
    EXPECT_EQ(screens->streams[0]->region, (DisplayRect{0, 0, 5120, 2880}));
    EXPECT_EQ(hevc.sessions.back()->spec.width, 1920);
    ASSERT_TRUE(engine->activeGeometry());
    EXPECT_EQ(engine->nativePixelWidth(), 5120);

    EXPECT_EQ(CaptureEngine::clamp(1365, 767, 1920), (std::pair<int, int>{1364, 766}));
    EXPECT_EQ(CaptureEngine::clamp(2880, 5120, 1920), (std::pair<int, int>{1080, 1920}));
}

TEST_F(CaptureEngineTest, StartFailuresReportOnce) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> arrange;
        CaptureEngine::Settings settings;
        std::function<void(const CaptureFailure&)> check;
    } cases[] = {
        {"no display at all", [](Harness&) {}, settings(),
         [](const CaptureFailure& f) { EXPECT_EQ(std::get<CaptureStartError>(f), CaptureStartError::noDisplay); }},
        {"preferred display present but off",
         [](Harness& f) {
             f.displays->addOutput("DP-1", 0, 0, 1920, 1080);
             FakeDisplaySystem::Output off;
             off.connector = "DP-2";
             off.modes = {DisplayMode{0, 1280, 720, 60, true}};
             off.active = false;
             f.displays->addOutput(off);
         },
         settings(60, 1920, 0x41),
         [](const CaptureFailure& f) { EXPECT_EQ(std::get<CaptureStartError>(f), CaptureStartError::targetNotReady); }},
        {"recording not allowed",
         [](Harness& f) {
             f.displays->addOutput("DP-1", 0, 0, 1920, 1080);
             f.recordingAllowed = false;
         },
         settings(),
         [](const CaptureFailure& f) {
             const auto& e = std::get<CaptureStreamError>(f);
             EXPECT_TRUE(e.is(CaptureStreamCode::userDeclined));
             EXPECT_FALSE(e.description.empty());
         }},
        {"encoder refused",
         [](Harness& f) {
             f.displays->addOutput("DP-1", 0, 0, 1920, 1080);
             f.hevc.createStatuses = {-3, -4};
         },
         settings(),
         [](const CaptureFailure& f) { EXPECT_EQ(std::get<EncoderError>(f), EncoderError::createFailed(-4)); }},
        {"stream refused",
         [](Harness& f) {
             f.displays->addOutput("DP-1", 0, 0, 1920, 1080);
             f.screens->failStart = CaptureStreamError::make(CaptureStreamCode::failedToStart, "shm");
         },
         settings(),
         [](const CaptureFailure& f) {
             EXPECT_TRUE(std::get<CaptureStreamError>(f).is(CaptureStreamCode::failedToStart));
         }},
    };
    for (bool aside : {false, true}) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (aside ? ", encoder made aside" : ""));
            Harness f;
            f.SetUp();
            c.arrange(f);
            auto engine = aside ? f.makeWithPrepareAside(c.settings) : f.make(c.settings);
            EXPECT_EQ(f.start(engine), false);
            ASSERT_EQ(f.failures.size(), 1u);
            c.check(f.failures[0]);
            EXPECT_EQ(engine->lifecycle().state, CaptureLifecycle::State::failed);
            for (auto& session : f.hevc.sessions) {
                if (session->prepared) {
                    EXPECT_TRUE(session->invalidated) << "an encoder made before the failure is ended";
                }
            }
            f.loop.runReady();
            if (aside) {
                EXPECT_TRUE(f.screens->streams.empty() || f.screens->streams[0]->stopped);
            }
            f.TearDown();
        }
    }
}

TEST_F(CaptureEngineTest, TheStartsEncoderIsMadeAsideWhileTheStreamGrabsItsFirstPicture) {
    displays->addOutput("DP-1", 0, 0, 1920, 1080);
    auto engine = makeWithPrepareAside(settings(60, 1920));
    std::optional<bool> started;
    engine->start(std::nullopt, [&started](bool ok) { started = ok; });
    loop.runReady();
    ASSERT_EQ(screens->streams.size(), 1u);
    EXPECT_TRUE(screens->streams[0]->started) << "the stream does not wait for the encoder";
    EXPECT_TRUE(hevc.sessions.empty()) << "the encoder is not made on the video queue";
    EXPECT_FALSE(started.has_value());
    EXPECT_EQ(engine->lifecycle().state, CaptureLifecycle::State::starting);
    screens->deliverComplete(0, 1.0);
    screens->deliverComplete(0, 1.5);
    loop.runReady();

    aside.runReady();
    loop.runReady();
    EXPECT_EQ(started, true);
    EXPECT_EQ(engine->lifecycle().state, CaptureLifecycle::State::running);
    ASSERT_EQ(hevc.sessions.size(), 1u);
    ASSERT_EQ(submissions().size(), 1u) << "the latest picture grabbed meanwhile is sent at once";
    EXPECT_DOUBLE_EQ(submissions()[0].pts, 1.5);
    EXPECT_EQ(frames.size(), 1u);
    screens->deliverComplete(0, 2.0);
    loop.runReady();
    EXPECT_EQ(submissions().size(), 2u);

    // An engine ended while its encoder is made closes that encoder and answers false, silently.
    Harness f;
    f.SetUp();
    f.displays->addOutput("DP-1", 0, 0, 1920, 1080);
    auto ended = f.makeWithPrepareAside(settings(60, 1920));
    std::optional<bool> endedStart;
    ended->start(std::nullopt, [&endedStart](bool ok) { endedStart = ok; });
    f.loop.runReady();
    EXPECT_TRUE(ended->endCapture(false));
    f.aside.runReady();
    f.loop.runReady();
    EXPECT_EQ(endedStart, false);
    ASSERT_EQ(f.hevc.sessions.size(), 1u);
    EXPECT_TRUE(f.hevc.sessions[0]->invalidated);
    EXPECT_TRUE(f.screens->streams[0]->stopped);
    EXPECT_TRUE(f.failures.empty());
    f.TearDown();
}

TEST_F(CaptureEngineTest, EndingTwiceAndEndingDuringTheStart) {
    displays->addOutput("DP-1", 0, 0, 1920, 1080);
    auto engine = make();
    std::optional<bool> result;
    engine->start(std::nullopt, [&result](bool ok) { result = ok; });
    EXPECT_TRUE(engine->endCapture(false));
    EXPECT_FALSE(engine->endCapture(false));
    loop.runReady();
    EXPECT_EQ(result, false);
    EXPECT_TRUE(failures.empty()) << "an engine ended during its start never reports";
    EXPECT_TRUE(screens->streams.empty());

    auto running = make();
    ASSERT_EQ(start(running), true);
    EXPECT_TRUE(running->endCapture(false));
    loop.runReady();
    EXPECT_TRUE(screens->streams[0]->stopped);
    EXPECT_TRUE(hevc.sessions.back()->invalidated);
    EXPECT_FALSE(running->encoder());
}

TEST_F(CaptureEngineTest, StillScreenSendsOneIdleKeyFrameThenOneRefinement) {
    displays->addOutput("DP-1", 0, 0, 1920, 1080);
    auto engine = make();
    ASSERT_EQ(start(engine), true);
    screens->deliverComplete(0, 100.0);
    loop.runReady();
    ASSERT_EQ(submissions().size(), 1u);

    loop.advance(0.4);
    EXPECT_EQ(submissions().size(), 1u) << "not idle for more than 0.4 s yet";
    loop.advance(0.2);
    ASSERT_EQ(submissions().size(), 2u);
    EXPECT_TRUE(submissions()[1].forceKeyframe);
    EXPECT_DOUBLE_EQ(submissions()[1].pts, 100.0 + 24.0 / 60);
    EXPECT_EQ(submissions()[1].averageBitRateAtSubmit, 15'000'000);

    // An idle-status frame keeps the capture alive but does not restart the cycle.
    const double before = engine->lifecycle().lastOutputAt;
    screens->deliverStatus(0, ScreenFrameStatus::idle, 101);
    loop.advance(0.2);
    EXPECT_GT(engine->lifecycle().lastOutputAt, before);

    loop.advance(0.6);
    ASSERT_EQ(submissions().size(), 3u);
    EXPECT_TRUE(submissions()[2].forceKeyframe);
    EXPECT_DOUBLE_EQ(submissions()[2].pts, 100.0 + 48.0 / 60);
    EXPECT_EQ(submissions()[2].averageBitRateAtSubmit, 27'000'000) << "the refinement is sharper";

    loop.advance(5);
    EXPECT_EQ(submissions().size(), 3u) << "nothing more until the screen changes";
    EXPECT_EQ(engine->refineStage(), 2);
    EXPECT_EQ(loop.pending(), 0u) << "with nothing due, no timer keeps waking the capture";

    // A key-frame request re-arms the refresh: a key frame within about 0.4 s on a still screen.
    engine->requestKeyframe();
    loop.advance(0.2);
    ASSERT_EQ(submissions().size(), 4u);
    EXPECT_TRUE(submissions()[3].forceKeyframe);
    EXPECT_EQ(submissions()[3].averageBitRateAtSubmit, 15'000'000) << "the boost ends with the next encode";
}

TEST_F(CaptureEngineTest, SmallChangesShortenTheIdleWait) {
    displays->addOutput("DP-1", 0, 0, 1000, 1000);
    auto engine = make();
    ASSERT_EQ(start(engine), true);
    const std::vector<DisplayRect> caret{{10, 10, 2, 20}};
    for (int i = 0; i < 10; ++i) screens->deliverComplete(0, i, caret);
    loop.runReady();
    EXPECT_EQ(engine->smallDirtyStreak(), 10);
    const size_t sent = submissions().size();
    loop.advance(0.4);  // ticks at 0.2 and 0.4 after the start: idle 0.4 > 0.2
    EXPECT_EQ(submissions().size(), sent + 1);

    screens->deliverComplete(0, 20, std::vector<DisplayRect>{{0, 0, 500, 500}});
    loop.runReady();
    EXPECT_EQ(engine->smallDirtyStreak(), 0) << "one larger change resets the streak";
    loop.advance(0.4);
    EXPECT_EQ(submissions().size(), sent + 2) << "back to the 0.4 s wait";
    loop.advance(0.2);
    EXPECT_EQ(submissions().size(), sent + 3);
}

TEST_F(CaptureEngineTest, QualityChanges) {
    displays->addOutput("DP-1", 0, 0, 2560, 1440);
    auto engine = make(settings(30, 2560));
    std::optional<bool> answer;
    auto note = [&answer](bool ok) { answer = ok; };

    ASSERT_EQ(start(engine), true);
    engine->updateBitrate({20, 100}, note);
    loop.runReady();
    EXPECT_EQ(answer, true);
    EXPECT_EQ(hevc.sessions.back()->averageBitRates.back(), 20'000'000);

    engine->updateFrameRate(60, 2560, note);
    loop.runReady();
    EXPECT_EQ(answer, true);
    EXPECT_EQ(screens->streams[0]->configurations.back().minimumFrameInterval, 1.0 / 60);
    EXPECT_EQ(hevc.sessions.back()->frameRates.back(), 60);
    EXPECT_EQ(hevc.sessions.size(), 1u) << "a frame-rate change keeps the encoder";

    engine->updateQuality(60, {20, 100}, 1280, note);
    loop.runReady();
    EXPECT_EQ(answer, true);
    ASSERT_EQ(hevc.sessions.size(), 2u);
    loop.advance(0.5);
    EXPECT_TRUE(hevc.sessions[0]->invalidated);
    EXPECT_EQ(screens->streams[0]->configurations.back().width, 1280);
    // A late frame of the old size is sent at the new size, as the key frame that starts the stream.
    auto& stream = *screens->streams[0];
    stream.configurations.push_back(stream.configurations[0]);
    screens->deliverComplete(0, 5);
    stream.configurations.pop_back();
    screens->deliverComplete(0, 6);
    loop.runReady();
    ASSERT_EQ(hevc.sessions[1]->submissions.size(), 2u);
    EXPECT_TRUE(hevc.sessions[1]->submissions[0].forceKeyframe);
    EXPECT_FALSE(hevc.sessions[1]->submissions[1].forceKeyframe);
    for (const auto& sent : hevc.sessions[1]->submissions) EXPECT_EQ(sent.width, 1280);

    screens->refuseUpdate = true;  // affects streams made from now on: make a second engine
    engine->endCapture(false);
    engine->updateFrameRate(30, 2560, note);
    loop.runReady();
    EXPECT_EQ(answer, false);
    engine->updateBitrate({10, 20}, note);
    loop.runReady();
    EXPECT_EQ(answer, false);
    const size_t updates = stream.configurations.size();
    engine->updateQuality(30, {10, 20}, 1920, note);
    loop.runReady();
    EXPECT_EQ(answer, false);
    EXPECT_EQ(stream.configurations.size(), updates) << "a stopped engine leaves the stream alone";
}

TEST_F(CaptureEngineTest, ANewEncoderIsWarmedAsideWhileTheCurrentOneKeepsSending) {
    displays->addOutput("DP-1", 0, 0, 2560, 1440);
    // The prepare queue is run by hand after the start: a new encoder is ready only when this test says so.
    auto engine = makeWithPrepareAside(settings(30, 2560));
    ManualLoop& prepareLoop = aside;
    ASSERT_EQ(start(engine), true);
    screens->deliverComplete(0, 1.0);
    loop.runReady();

    std::optional<bool> answer;
    engine->updateQuality(30, {15, 20}, 1280, [&answer](bool ok) { answer = ok; });
    loop.runReady();
    ASSERT_EQ(hevc.sessions.size(), 1u) << "the new encoder is not made on the video queue";
    for (double pts : {2.0, 3.0}) {
        screens->deliverComplete(0, pts);
        loop.runReady();
    }
    EXPECT_EQ(hevc.sessions[0]->submissions.size(), 3u) << "changes go on being sent while it is prepared";
    EXPECT_FALSE(answer.has_value());
    // A lower rate answered meanwhile holds for the encoder being prepared too.
    std::optional<bool> lowered;
    engine->updateBitrate({8, 20}, [&lowered](bool ok) { lowered = ok; });
    loop.runReady();
    ASSERT_EQ(lowered, true);

    prepareLoop.runReady();
    ASSERT_EQ(hevc.sessions.size(), 2u);
    const auto& fresh = *hevc.sessions[1];
    ASSERT_EQ(fresh.warmUps.size(), 1u) << "warmed on the last screen image, at the new size";
    EXPECT_EQ(fresh.warmUps[0].width, 1280);
    EXPECT_EQ(fresh.warmUps[0].height, 720);
    EXPECT_TRUE(fresh.submissions.empty());
    EXPECT_TRUE(fresh.warmedInBackground) << "its warm-up keeps to a few processors while the live encoder sends";
    EXPECT_FALSE(hevc.sessions[0]->background);
    EXPECT_FALSE(hevc.sessions[0]->invalidated);
    loop.runReady();
    EXPECT_EQ(answer, true);
    EXPECT_FALSE(fresh.background) << "once it takes over it has every processor";
    EXPECT_EQ(screens->streams[0]->configurations.back().width, 1280);
    EXPECT_EQ(fresh.averageBitRates.back(), 8'000'000);
    prepareLoop.runReady();
    EXPECT_FALSE(hevc.sessions[0]->invalidated) << "the old encoder is closed only after the new one's first pictures";
    prepareLoop.advance(0.5);
    EXPECT_TRUE(hevc.sessions[0]->invalidated) << "the old encoder is closed aside too";

    screens->deliverComplete(0, 4.0);
    loop.runReady();
    ASSERT_EQ(fresh.submissions.size(), 1u);
    EXPECT_TRUE(fresh.submissions[0].forceKeyframe) << "the switch happens at a key frame";
    EXPECT_GT(fresh.submissions[0].pts, hevc.sessions[0]->submissions.back().pts);

    // A change whose encoder is still being prepared when the capture ends is not switched in.
    engine->updateQuality(30, {15, 20}, 1920, [&answer](bool ok) { answer = ok; });
    loop.runReady();
    engine->endCapture(false);
    prepareLoop.runReady();
    loop.runReady();
    EXPECT_EQ(answer, false);
    ASSERT_EQ(hevc.sessions.size(), 3u);
    EXPECT_TRUE(hevc.sessions[2]->invalidated);
}

TEST_F(CaptureEngineTest, AQualityChangeOnAStillScreenStillSendsPicturesOfTheNewSize) {
    // The X stream delivers nothing after a reconfiguration until the screen changes.
    displays->addOutput("DP-1", 0, 0, 2560, 1440);
    auto engine = make(settings(30, 2560));
    ASSERT_EQ(start(engine), true);
    screens->deliverComplete(0, 100.0);
    loop.runReady();
    std::optional<bool> answer;
    engine->updateQuality(30, {15, 20}, 1280, [&answer](bool ok) { answer = ok; });
    loop.runReady();
    ASSERT_EQ(answer, true);
    ASSERT_EQ(hevc.sessions.size(), 2u);

    loop.advance(0.6);
    auto& fresh = hevc.sessions[1]->submissions;
    ASSERT_EQ(fresh.size(), 1u) << "the still screen is sent again at the new size";
    EXPECT_TRUE(fresh[0].forceKeyframe);
    EXPECT_EQ(fresh[0].width, 1280);
    EXPECT_EQ(fresh[0].height, 720);

    // Long after the refresh, a key-frame request (a decoder reset on the viewer) still has a picture.
    loop.advance(5);
    const size_t before = fresh.size();
    engine->requestKeyframe();
    loop.advance(0.2);
    ASSERT_EQ(fresh.size(), before + 1);
    EXPECT_TRUE(fresh.back().forceKeyframe);
    EXPECT_EQ(fresh.back().width, 1280);
}

TEST_F(CaptureEngineTest, PresentationTimesNeverGoBack) {
    displays->addOutput("DP-1", 0, 0, 1000, 1000);
    auto engine = make(settings(60, 1920));
    ASSERT_EQ(start(engine), true);
    // A caret blinking: small changes shorten the idle wait to 0.2 s, but the idle key frame is
    // stamped 0.4 s after the last real frame, ahead of the real frame that follows it.
    const std::vector<DisplayRect> caret{{10, 10, 2, 20}};
    for (int i = 0; i < 10; ++i) {
        screens->deliverComplete(0, loop.now(), caret);
        loop.runReady();
        loop.advance(0.02);
    }
    loop.advance(0.3);
    const double caretAgain = loop.now();
    screens->deliverComplete(0, caretAgain, caret);
    loop.runReady();
    ASSERT_EQ(submissions().size(), 12u);
    EXPECT_TRUE(submissions()[10].forceKeyframe);
    EXPECT_DOUBLE_EQ(submissions()[11].pts, caretAgain) << "the real frame keeps its own time";
    // A still screen: key frame and refinement; then a key-frame request re-sends the same image.
    loop.advance(5);
    engine->requestKeyframe();
    loop.advance(0.6);
    screens->deliverComplete(0, loop.now());
    loop.runReady();

    const auto& sent = submissions();
    ASSERT_GE(sent.size(), 15u);
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GT(sent[i].pts, sent[i - 1].pts) << "picture " << i;
    }
}

TEST_F(CaptureEngineTest, CountersOfARetiredEncoderStayUsable) {
    // The session samples the counters once a second while a quality change may retire their encoder.
    displays->addOutput("DP-1", 0, 0, 2560, 1440);
    auto engine = make(settings(30, 2560));
    ASSERT_EQ(start(engine), true);
    auto counters = engine->encoder()->performanceCounters();
    std::weak_ptr<VideoEncoder> retired = engine->encoder();
    engine->updateQuality(30, {15, 20}, 1280, [](bool) {});
    loop.advance(0.5);
    ASSERT_TRUE(retired.expired()) << "the quality change freed the old encoder";
    EXPECT_EQ(counters->drain().sourceFrames, 0);
    EXPECT_EQ(counters->observedOutput().width, -1);
    EXPECT_NE(engine->encoder()->performanceCounters()->serial, counters->serial);
}

TEST_F(CaptureEngineTest, CompletionsNeverRunUnderTheEngineLock) {
    // A completion that asks the engine for its state must not find the engine's lock held.
    displays->addOutput("DP-1", 0, 0, 1920, 1080);
    screens->refuseUpdate = true;
    auto plain = make();
    ASSERT_EQ(start(plain), true);
    std::optional<CaptureLifecycle::State> seen;
    plain->contentWithSettledBacking([&](std::optional<ShareableContent> content) {
        EXPECT_FALSE(content);
        seen = plain->lifecycle().state;
    });
    EXPECT_EQ(seen, CaptureLifecycle::State::running) << "nothing to wait for";
    seen.reset();
    plain->updateQuality(30, {10, 20}, 1280, [&](bool ok) {
        EXPECT_FALSE(ok);
        seen = plain->lifecycle().state;
    });
    loop.runReady();
    EXPECT_EQ(seen, CaptureLifecycle::State::running) << "a refused reconfiguration";

    // Our virtual display whose backing does not yet show the requested mode; the engine ends
    // while the settle loop waits.
    VirtualDisplaySpec request;
    request.name = "ORVANE-test";
    const DisplayID own = *displays->createVirtualDisplay(request);
    DisplayTarget::setVirtualID(own);
    DisplayTarget::setRequestedVirtualMode(DisplayTarget::SessionVirtualDisplayMode{2560, 1440, 2560, 1440});
    auto waiting = make(settings(60, 1920, own));
    ASSERT_EQ(start(waiting), true);
    seen.reset();
    waiting->contentWithSettledBacking([&](std::optional<ShareableContent> content) {
        EXPECT_FALSE(content);
        seen = waiting->lifecycle().state;
    });
    EXPECT_TRUE(waiting->endCapture(false));
    loop.advance(0.3);
    EXPECT_EQ(seen, CaptureLifecycle::State::stopped);
}

TEST_F(CaptureEngineTest, StreamStoppingWithAnErrorFailsTheEngineOnce) {
    displays->addOutput("DP-1", 0, 0, 1920, 1080);
    auto engine = make();
    ASSERT_EQ(start(engine), true);
    auto error = CaptureStreamError::make(CaptureStreamCode::noCaptureSource, "gone");
    screens->streams[0]->onStop(error);
    screens->streams[0]->onStop(error);
    loop.runReady();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(std::get<CaptureStreamError>(failures[0]).is(CaptureStreamCode::noCaptureSource));
    EXPECT_EQ(engine->lifecycle().state, CaptureLifecycle::State::failed);
    screens->deliverComplete(0, 1);
    loop.runReady();
    EXPECT_EQ(submissions().size(), 0u) << "frames after a stop are ignored";
}

TEST_F(CaptureEngineTest, DisplayChoiceNeverFallsBackAndSkipsStaleOwnDisplays) {
    const DisplayID main = displays->addOutput("DP-1", 0, 0, 1920, 1080);
    VirtualDisplaySpec request;
    request.name = "ORVANE-stale";
    const DisplayID stale = *displays->createVirtualDisplay(request);
    auto content = std::get<ShareableContent>(CaptureEngine::enumerateContent());
    ASSERT_EQ(content.displays.size(), 2u);

    EXPECT_EQ(make()->chooseDisplay(content)->id, main);
    EXPECT_FALSE(make(settings(60, 1920, stale))->chooseDisplay(content)) << "a stale own display is not selectable";
    EXPECT_FALSE(make(settings(60, 1920, 0x999))->chooseDisplay(content)) << "no fallback for a missing preferred display";

    // Once it is the session's own virtual display it may be chosen.
    DisplayTarget::setVirtualID(stale);
    EXPECT_EQ(make(settings(60, 1920, stale))->chooseDisplay(content)->id, stale);
}

TEST_F(CaptureEngineTest, PrewarmCacheIsTakenByTheNextStartAndInvalidationWins) {
    displays->addOutput("DP-1", 0, 0, 1920, 1080);
    CaptureEngine::prewarm();
    EXPECT_TRUE(CaptureEngine::hasPrewarmedContent());
    auto engine = make();
    ASSERT_EQ(start(engine), true);
    EXPECT_FALSE(CaptureEngine::hasPrewarmedContent());
    // The start took the cache; a prewarm that an invalidation overtakes cannot refill it.
    auto services = std::make_shared<CaptureServices>(*CaptureEngine::services());
    services->recordingAllowed = [] {
        CaptureEngine::invalidatePrewarm();  // lands while the prewarm enumerates
        return true;
    };
    CaptureEngine::setServices(services);
    CaptureEngine::prewarm();
    EXPECT_FALSE(CaptureEngine::hasPrewarmedContent());

    // A refused permission empties the cache.
    services->recordingAllowed = nullptr;
    CaptureEngine::prewarm();
    EXPECT_TRUE(CaptureEngine::hasPrewarmedContent());
    auto denied = std::make_shared<CaptureServices>(*services);
    denied->recordingAllowed = [] { return false; };
    CaptureEngine::setServices(denied);
    CaptureEngine::prewarm();
    EXPECT_FALSE(CaptureEngine::hasPrewarmedContent());
    auto enumerated = CaptureEngine::enumerateContent();
    ASSERT_TRUE(std::holds_alternative<CaptureFailure>(enumerated));
    EXPECT_TRUE(std::get<CaptureStreamError>(std::get<CaptureFailure>(enumerated)).is(CaptureStreamCode::userDeclined));
}

TEST_F(CaptureEngineTest, SystemAudioIsEncodedOnTheAudioQueueAndNeverHoldsVideoBack) {
    displays->addOutput("DP-1", 0, 0, 1920, 1080);
    auto withAudio = settings();
    withAudio.audioCodec = AudioCodecKind::opus;
    auto engine = make(withAudio);
    ASSERT_EQ(start(engine), true);
    ASSERT_TRUE(audioState->started);
    AudioSampleBuffer buffer;
    buffer.format = PcmFormat{48000, 2, PcmSampleType::float32};
    buffer.frameCount = 1920;
    buffer.data.assign(1920 * 2 * sizeof(float), 0);
    buffer.pts = 7;
    audioState->push(buffer);
    audioState->push(buffer);
    EXPECT_TRUE(audioPackets.empty()) << "encoding waits for the audio queue";
    loop.runReady();
    EXPECT_EQ(audioConfigs.size(), 1u);
    EXPECT_EQ(audioPackets.size(), 4u);

    EXPECT_TRUE(engine->endCapture(false));
    loop.runReady();
    EXPECT_TRUE(audioState->stopped);

    // A sound server that cannot be reached leaves the video capture running, without audio.
    Harness h;
    h.SetUp();
    h.displays->addOutput("DP-1", 0, 0, 1920, 1080);
    h.audioState->failStart = CaptureStreamError::make(CaptureStreamCode::failedToStart, "no sound server");
    auto silent = h.make(withAudio);
    EXPECT_EQ(h.start(silent), true);
    EXPECT_TRUE(h.failures.empty());
    h.loop.runReady();
    h.TearDown();
}

TEST(CaptureEngineBacking, MatchesOnlyWhenEverySizeAgrees) {
    DisplayDescription d;
    d.bounds = {0, 0, 1512, 982};
    d.rootBounds = {1920, 0, 1512, 982};
    DisplayTarget::Geometry g{7, {1512, 982}, DisplayTarget::Size{1512, 982}};
    const DisplayTarget::SessionVirtualDisplayMode mode{1512, 982, 1512, 982};
    EXPECT_TRUE(CaptureEngine::backingMatches(d, g, mode));
    auto smaller = g;
    smaller.points = {1280, 720};
    EXPECT_FALSE(CaptureEngine::backingMatches(d, smaller, mode));
    auto noPixels = g;
    noPixels.pixels.reset();
    EXPECT_FALSE(CaptureEngine::backingMatches(d, noPixels, mode));
    auto staleRoot = d;
    staleRoot.rootBounds.width = 1280;
    EXPECT_FALSE(CaptureEngine::backingMatches(staleRoot, g, mode));
}
