// Streaming of an authenticated host session against a scripted capture and the manual clock:
// capture attempts and their failures, the send window, quality changes and adaptation.

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "CorvexAgent/Capture/VideoEncoder.h"
#include "CorvexAgent/Diagnostics/UsageTelemetry.h"
#include "CorvexKit/VideoFramePacket.h"
#include "CorvexKit/WireFrame.h"
#include "HostSessionFixture.h"
#include "Platform/Media/HevcDecoder.h"
#include "Platform/Media/HevcEncoder.h"
#include "Platform/Media/testing/FfmpegErrorLog.h"

#include <algorithm>
#include <map>

namespace {

// A capture the test drives: it records what the session asks and answers when told to.
struct FakeCapture : SessionCapture {
    SessionCaptureSettings settings;
    SessionCaptureCallbacks callbacks;
    Lifecycle life;
    std::optional<CaptureGeometry> geometry;
    std::function<void(bool)> startCompletion;
    bool ended = false;
    int keyframeRequests = 0;
    struct Update {
        int fps = 0;
        int longEdge = 0;
        std::optional<EncoderBitrate> bitrate;
        bool frameRateOnly = false;
        std::function<void(bool)> completion;
    };
    std::vector<Update> updates;  // bitrate-only updates have fps 0

    void start(std::function<void(bool)> completion) override { startCompletion = std::move(completion); }
    bool endCapture(bool) override {
        const bool first = !ended;
        ended = true;
        life.state = State::stopped;
        return first;
    }
    void requestKeyframe() override { ++keyframeRequests; }
    std::function<void(PreparedContent)> settleCompletion;
    int settleWaits = 0;
    void contentWithSettledBacking(std::function<void(PreparedContent)> completion) override {
        ++settleWaits;
        settleCompletion = std::move(completion);
    }
    void updateBitrate(EncoderBitrate bitrate, std::function<void(bool)> completion) override {
        updates.push_back({0, 0, bitrate, false, std::move(completion)});
    }
    void updateFrameRate(int fps, int maxLongEdge, std::function<void(bool)> completion) override {
        updates.push_back({fps, maxLongEdge, std::nullopt, true, std::move(completion)});
    }
    void updateQuality(int fps, EncoderBitrate bitrate, int maxLongEdge, std::function<void(bool)> completion) override {
        updates.push_back({fps, maxLongEdge, bitrate, false, std::move(completion)});
    }
    Lifecycle lifecycle() const override { return life; }
    std::optional<CaptureGeometry> activeGeometry() const override { return geometry; }
    bool chroma444() const override { return settings.chroma444; }
    std::optional<AudioCodecKind> audioCodec() const override { return settings.audioCodec; }
    std::shared_ptr<VideoEncoder::PerformanceCounters> performanceCounters() const override { return counters; }

    std::shared_ptr<VideoEncoder::PerformanceCounters> counters;
    // A quality change whose new encoder's counters land where the old ones were.
    void replaceEncoderInPlace() {
        counters->~PerformanceCounters();
        new (counters.get()) VideoEncoder::PerformanceCounters();
    }
    // One second of encoder throughput as the encoder would count it; with `slowMs`, every tenth
    // picture takes that long.
    void encoded(int frames, double msEach, std::optional<double> slowMs = std::nullopt) {
        {
            std::lock_guard<std::mutex> lock(counters->lock);
            counters->sourceFrames += frames;
        }
        for (int i = 0; i < frames; ++i) counters->noteEncoded(slowMs && i % 10 == 9 ? *slowMs : msEach);
    }
};

Bytes videoWire(bool keyframe) { return WireFrame{WireKind::videoFrame, Bytes{keyframe ? uint8_t(1) : uint8_t(0), 2, 3}}.encoded(); }

// The stream as one connection carried it: "config <width>", "key" and "delta", in order.
std::vector<std::string> videoOn(const std::shared_ptr<FakeConnection>& connection) {
    std::vector<std::string> out;
    WireParser parser;
    for (const auto& message : connection->sentMessages()) {
        for (const auto& frame : parser.append(message)) {
            if (frame.kind == WireKind::videoFrame) out.push_back(frame.payload.at(0) == 1 ? "key" : "delta");
            if (frame.kind != WireKind::control) continue;
            const auto decoded = ControlMessage::decode(frame.payload);
            if (const auto* config = decoded ? decoded.message->get<VideoConfig>() : nullptr) {
                out.push_back("config " + std::to_string(config->width));
            }
        }
    }
    return out;
}

size_t countKind(const std::shared_ptr<FakeConnection>& connection, WireKind kind) {
    size_t n = 0;
    for (const auto& m : connection->sentMessages()) n += (!m.empty() && m[0] == uint8_t(kind)) ? 1 : 0;
    return n;
}

class StreamingTest : public HostSessionTest {
protected:
    void SetUp() override {
        HostSessionTest::SetUp();
        makeCapture = [this](const SessionCaptureSettings& settings, SessionCaptureCallbacks callbacks) {
            auto capture = std::make_shared<FakeCapture>();
            capture->settings = settings;
            capture->callbacks = std::move(callbacks);
            capture->geometry = screen.current;
            capture->counters = std::make_shared<VideoEncoder::PerformanceCounters>();
            captures.push_back(capture);
            return capture;
        };
    }

    std::unique_ptr<ScriptedViewer> authenticate(std::optional<QualityRequest> quality = std::nullopt,
                                                 std::vector<std::string> features = {"viewerExit1"}) {
        Hello hello = device.hello(features);
        hello.quality = std::move(quality);
        return pairAndAuthenticate(device, hello);
    }
    FakeCapture& last() { return *captures.back(); }
    std::shared_ptr<AgentSession> session() { return server->session(); }
    std::shared_ptr<FakeConnection> control() { return listener->accepted().front(); }

    // The capture runs and has produced output just now.
    void run(FakeCapture& capture) {
        capture.life.state = SessionCapture::State::running;
        capture.life.lastOutputAt = loop.now();
        if (capture.startCompletion) capture.startCompletion(true);
        loop.runReady();
    }
    void frame(FakeCapture& capture, bool keyframe) {
        capture.life.lastOutputAt = loop.now();
        capture.callbacks.onFrame(videoWire(keyframe), keyframe);
        loop.runReady();
    }
    // A viewer of its own asking for `fps` at `longEdge`, its capture running with a key frame out.
    std::unique_ptr<ScriptedViewer> streamingViewer(const std::string& id, int fps, int longEdge = 1920) {
        ViewerDevice fresh;
        fresh.id = id;
        Hello hello = fresh.hello();
        hello.quality = QualityRequest{fps, 15, longEdge, true, std::nullopt, std::nullopt};
        auto viewer = pairAndAuthenticate(fresh, hello);
        run(last());
        frame(last(), true);
        return viewer;
    }
    // One second of streaming: the viewer's heartbeat, `sourceFPS` frames encoded in `encodeMs` each
    // (every tenth in `slowMs`) and all sent, the machine's processors `machineCPU` busy.
    void loadedSecond(ScriptedViewer& viewer, int sourceFPS, double encodeMs, double machineCPU,
                      std::optional<double> slowMs = std::nullopt) {
        viewer.send(Heartbeat{});
        for (int i = 0; i < sourceFPS; ++i) frame(last(), false);
        last().encoded(sourceFPS, encodeMs, slowMs);
        cpuTicks[0] += uint32_t(100 * machineCPU);
        cpuTicks[2] += uint32_t(100 * (1 - machineCPU));
        loop.advance(1);
    }
    void endSession() {
        server->session()->close(false);
        loop.advance(3);
        captures.clear();
    }
    void fail(FakeCapture& capture, SessionCaptureFailure failure) {
        capture.callbacks.onFailure(failure);
        loop.runReady();
    }

    ViewerDevice device;
    std::vector<std::shared_ptr<FakeCapture>> captures;
};

}  // namespace

TEST_F(StreamingTest, FirstCaptureStartsWithTheDefaultsAndStreamsAfterItsKeyFrame) {
    auto viewer = authenticate();
    ASSERT_EQ(captures.size(), 1u);
    const auto& s = last().settings;
    EXPECT_EQ(s.displayID, 1u);
    EXPECT_EQ(s.fps, 60);
    EXPECT_EQ(s.maxLongEdge, 1920);
    EXPECT_EQ(s.bitrate, (EncoderBitrate{15, 15}));
    EXPECT_FALSE(s.audioCodec.has_value());
    EXPECT_FALSE(s.chroma444);
    EXPECT_EQ(session()->videoWindow().limit, 4);

    run(last());
    last().callbacks.onConfig(VideoConfig{{1}, {2}, {3}, 1920, 1080});
    loop.runReady();
    EXPECT_EQ(viewer->count<VideoConfig>(), 1u);

    frame(last(), false);  // a delta before the first key frame is useless to the viewer
    EXPECT_EQ(countKind(control(), WireKind::videoFrame), 0u);
    EXPECT_EQ(last().keyframeRequests, 1);
    frame(last(), true);
    frame(last(), false);
    EXPECT_EQ(countKind(control(), WireKind::videoFrame), 2u);

    viewer->send(Heartbeat{});
    loop.runReady();
    ASSERT_NE(viewer->last<CaptureAlive>(), nullptr);
    EXPECT_TRUE(viewer->last<CaptureAlive>()->alive);
}

TEST_F(StreamingTest, ANotReadyDisplayIsRetriedWithGrowingDelaysUntilTheBudgetEnds) {
    auto viewer = authenticate();
    const double opened = loop.now();
    std::vector<double> startTimes;
    fail(last(), SessionCaptureStartError::targetNotReady);
    while (loop.now() - opened < 7) {
        const size_t before = captures.size();
        loop.advance(0.01);
        if (captures.size() == before) continue;
        startTimes.push_back(loop.now() - opened);
        fail(last(), SessionCaptureStartError::targetNotReady);
    }
    // 0.25, then 0.5, then 1 s apart, while more than the next delay is left of the 6 s budget.
    ASSERT_EQ(startTimes.size(), 7u);
    const double delays[] = {0.25, 0.5, 1, 1, 1, 1, 1};
    double previous = 0;
    for (size_t i = 0; i < startTimes.size(); ++i) {
        EXPECT_NEAR(startTimes[i] - previous, delays[i], 0.011) << i;  // the clock moves in 10 ms steps
        previous = startTimes[i];
    }
    EXPECT_LT(startTimes.back(), 6.0);
    ASSERT_NE(viewer->last<CaptureError>(), nullptr);
    EXPECT_EQ(viewer->count<CaptureError>(), 1u);
    EXPECT_EQ(viewer->last<CaptureError>()->kind, std::string(CaptureError::kindTargetNotReady));
    EXPECT_TRUE(last().ended);
    EXPECT_TRUE(session()->startupFailed());
    EXPECT_FALSE(viewer->ended());  // the viewer decides what happens next

    // Every later start of this session ends at once with the same failure.
    const size_t made = captures.size();
    viewer->send(QualityRequest{30, 10, 1280, true, std::nullopt, std::nullopt});
    loop.advance(0.2);
    EXPECT_EQ(captures.size(), made);
    EXPECT_EQ(viewer->count<CaptureError>(), 2u);
}

TEST_F(StreamingTest, ABudgetThatRunsOutWithoutAnyFailureReportsTheStartupTimeout) {
    auto viewer = authenticate();
    loop.advance(6.0);  // the capture never delivers a frame
    ASSERT_NE(viewer->last<CaptureError>(), nullptr);
    EXPECT_EQ(viewer->last<CaptureError>()->detail, std::string("CaptureStartupTimeout"));
}

TEST_F(StreamingTest, EachFailureDispositionEndsOrContinuesTheCaptureAsItShould) {
    struct Case {
        const char* name;
        SessionCaptureFailure failure;
        std::vector<std::string> features;
        std::optional<std::string> kind;  // the captureError, none: no captureError
        std::optional<std::string> status;
        bool restarts;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"permission", CaptureStreamError::make(CaptureStreamCode::userDeclined, "no"), {},
         std::string(CaptureError::kindRecordingDenied), "Orvane 尚未获得屏幕录制权限", false, false},
        {"encoder", EncoderError::createFailed(-5), {}, std::string(CaptureError::kindCaptureFailed),
         "无法启动视频编码器（%@）", false, false},
        {"fatal stream", CaptureStreamError::make(CaptureStreamCode::invalidParameter, "bad"), {},
         std::string(CaptureError::kindCaptureFailed), "无法采集画面（%@）", false, false},
        {"no display, existing only", SessionCaptureStartError::noDisplay, {"existingDisplaysOnly"},
         std::string(CaptureError::kindNoDisplay), "未检测到可采集的显示器：请掀开 MacBook 盖子或接一台显示器。", false, false},
        {"no display, virtual allowed", SessionCaptureStartError::noDisplay, {}, std::nullopt,
         "未检测到显示器，正在开启虚拟显示器…", true, false},
        {"4:4:4", EncoderError::chroma444Unsupported(), {}, std::nullopt, "此 Mac 不支持 4:4:4 编码，已回退标准画质", true,
         false},
        {"retryable stream", CaptureStreamError::make(CaptureStreamCode::systemStoppedStream, "x"), {}, std::nullopt,
         std::nullopt, true, false},
        {"user stopped", CaptureStreamError::make(CaptureStreamCode::userStopped, "x"), {}, std::nullopt, std::nullopt,
         false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device = ViewerDevice{};
        device.id = "VIEWER-" + std::to_string(++n);
        captures.clear();
        statuses.clear();
        auto viewer = authenticate(std::nullopt, c.features);
        ASSERT_EQ(captures.size(), 1u);
        fail(last(), c.failure);
        loop.advance(0.3);
        if (c.kind) {
            ASSERT_NE(viewer->last<CaptureError>(), nullptr);
            EXPECT_EQ(viewer->last<CaptureError>()->kind, c.kind);
            EXPECT_TRUE(captures.front()->ended);
        } else {
            EXPECT_EQ(viewer->last<CaptureError>(), nullptr);
        }
        if (c.status) {
            EXPECT_TRUE(sawStatus(*c.status));
        }
        EXPECT_EQ(captures.size() > 1, c.restarts);
        EXPECT_EQ(viewer->ended(), c.closes);
        server->session()->close(false);
        loop.runReady();
    }
}

TEST_F(StreamingTest, CallbacksOfAnOlderAttemptDoNothing) {
    auto viewer = authenticate();
    auto first = captures.front();
    fail(*first, SessionCaptureStartError::targetNotReady);
    loop.advance(0.25);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_TRUE(first->ended);
    run(last());
    frame(last(), true);
    const size_t sent = countKind(control(), WireKind::videoFrame);

    first->callbacks.onFrame(videoWire(true), true);
    first->callbacks.onConfig(VideoConfig{});
    first->callbacks.onFailure(EncoderError::createFailed(1));
    first->callbacks.onAudioPacket(AudioFramePacket{0, Bytes{1}});
    if (first->startCompletion) first->startCompletion(true);
    loop.advance(1);
    EXPECT_EQ(countKind(control(), WireKind::videoFrame), sent);
    EXPECT_EQ(countKind(control(), WireKind::audioFrame), 0u);
    EXPECT_EQ(viewer->count<VideoConfig>(), 0u);
    EXPECT_EQ(viewer->last<CaptureError>(), nullptr);
    EXPECT_FALSE(last().ended);
}

TEST_F(StreamingTest, AFullSendWindowDropsFramesUntilARequestedKeyFrame) {
    auto viewer = authenticate();
    run(last());
    control()->setHoldSendCompletions(true);
    frame(last(), true);
    for (int i = 0; i < 3; ++i) frame(last(), false);
    EXPECT_EQ(countKind(control(), WireKind::videoFrame), 4u);
    frame(last(), false);  // the fifth frame finds four in flight
    EXPECT_EQ(countKind(control(), WireKind::videoFrame), 4u);
    EXPECT_TRUE(session()->videoWindow().needsKeyframe);
    const int requests = last().keyframeRequests;

    control()->releaseSendCompletions();
    loop.runReady();
    EXPECT_EQ(last().keyframeRequests, requests + 1);  // one request, as soon as there is room
    frame(last(), false);
    EXPECT_EQ(countKind(control(), WireKind::videoFrame), 4u);
    frame(last(), true);
    EXPECT_EQ(countKind(control(), WireKind::videoFrame), 5u);
    EXPECT_FALSE(session()->videoWindow().needsKeyframe);
}

TEST_F(StreamingTest, VideoAndAudioMoveToTheMediaConnectionWhenItIsAttached) {
    QualityRequest quality{60, 20, 1920, true, std::vector<std::string>{"opus"}, std::nullopt};
    auto viewer = authenticate(quality);
    ASSERT_TRUE(last().settings.audioCodec.has_value());
    run(last());
    control()->setHoldSendCompletions(true);
    frame(last(), true);
    const int64_t revision = session()->videoWindow().revision;

    auto media = connect();
    media->sendRaw(WireFrame{WireKind::mediaHello, *viewer->last<HelloAck>()->mediaToken}.encoded());
    loop.runReady();
    auto mediaServer = listener->accepted().back();
    EXPECT_EQ(session()->videoWindow().revision, revision + 1);
    EXPECT_TRUE(last().keyframeRequests >= 1);
    frame(last(), false);  // waits for the key frame of the new route
    frame(last(), true);
    last().callbacks.onAudioPacket(AudioFramePacket{0.5, Bytes{9, 9}});
    loop.runReady();
    EXPECT_EQ(countKind(mediaServer, WireKind::videoFrame), 1u);
    EXPECT_EQ(countKind(mediaServer, WireKind::audioFrame), 1u);
    EXPECT_EQ(countKind(control(), WireKind::videoFrame), 1u);

    viewer->send(AudioControl{false});
    loop.runReady();
    last().callbacks.onAudioPacket(AudioFramePacket{0.6, Bytes{9}});
    loop.runReady();
    EXPECT_EQ(countKind(mediaServer, WireKind::audioFrame), 1u);
    control()->releaseSendCompletions();
    loop.runReady();
}

// Each connection carries a stream's description ahead of its frames: on different connections a new
// stream's key frame could reach the viewer before its description and meet the previous decoder.
TEST_F(StreamingTest, AStreamIsDescribedOnTheConnectionItsFramesTakeAheadOfThem) {
    using Sequence = std::vector<std::string>;
    auto viewer = authenticate();
    run(last());
    last().callbacks.onConfig(VideoConfig{{1}, {2}, {3}, 1920, 1080});
    frame(last(), true);
    EXPECT_EQ(videoOn(control()), (Sequence{"config 1920", "key"}));

    auto media = connect();
    media->sendRaw(WireFrame{WireKind::mediaHello, *viewer->last<HelloAck>()->mediaToken}.encoded());
    loop.runReady();
    auto mediaServer = listener->accepted().back();
    frame(last(), false);  // waits for the key frame of the new route
    frame(last(), true);
    frame(last(), false);
    EXPECT_EQ(videoOn(mediaServer), (Sequence{"config 1920", "key", "delta"}));

    // A new stream (an encoder of another size) is described where its frames go.
    last().callbacks.onConfig(VideoConfig{{4}, {5}, {6}, 1280, 720});
    frame(last(), true);
    EXPECT_EQ(videoOn(mediaServer), (Sequence{"config 1920", "key", "delta", "config 1280", "key"}));
    EXPECT_EQ(videoOn(control()), (Sequence{"config 1920", "key"}));

    // The media connection ends: the control connection hears of the current stream again first.
    mediaServer->cancel();
    loop.runReady();
    frame(last(), false);
    const int requests = last().keyframeRequests;
    frame(last(), false);
    EXPECT_GT(last().keyframeRequests, requests) << "a delta on a route without the description asks for a key frame";
    frame(last(), true);
    EXPECT_EQ(videoOn(control()), (Sequence{"config 1920", "key", "config 1280", "key"}));
}

namespace {

// A screen of `width` x `height` whose stripes move with `step`.
PixelBufferPtr movingStripes(int width, int height, int step) {
    uint8_t* pixels = nullptr;
    auto image = PixelBuffer::allocate(width, height, &pixels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = pixels + size_t(y) * size_t(image->stride) + size_t(x) * 4;
            const uint8_t v = ((x + 8 * step) / 32 + y / 48) % 2 ? 230 : 30;
            p[0] = v;
            p[1] = uint8_t(x * 255 / width);
            p[2] = uint8_t(y * 255 / height);
            p[3] = 255;
        }
    }
    return image;
}

// A viewer's decoding of what one connection brought: each videoConfig makes a decoder, each video
// frame goes to the decoder there is.
struct DecodingViewer {
    std::unique_ptr<VideoDecoder> decoder;
    DecodedPicturePtr picture;
    void take(const std::shared_ptr<FakeConnection>& connection, WireParser& parser, size_t& taken) {
        const auto& sent = connection->sentMessages();
        for (; taken < sent.size(); ++taken) {
            for (const auto& frame : parser.append(sent[taken])) {
                if (frame.kind == WireKind::control) {
                    const auto decoded = ControlMessage::decode(frame.payload);
                    if (const auto* c = decoded ? decoded.message->get<VideoConfig>() : nullptr) {
                        decoder = HevcDecoder::create(c->vps, c->sps, c->pps);
                    }
                } else if (frame.kind == WireKind::videoFrame && decoder) {
                    const auto packet = VideoFramePacket::fromPayload(frame.payload);
                    DecodedPicturePtr out;
                    if (packet && decoder->decode(packet->data, packet->pts, &out) == VideoDecoder::Result::picture) {
                        picture = out;
                    }
                }
            }
        }
    }
};

}  // namespace

// The real encoder's streams, switched in size and chroma as resizes, mode and quality changes switch
// them, through the session to the real decoder, with the media connection the faster one: what the
// session sends on it arrives before what it sent on the control connection meanwhile. No picture may
// meet another stream's parameter sets: FFmpeg logs no error and each stream shows at its own size.
TEST_F(StreamingTest, SwitchedStreamsDecodeWithoutAnErrorWhicheverConnectionIsFaster) {
    const FfmpegErrorLog log;
    auto viewer = authenticate();
    run(last());
    auto media = connect();
    media->sendRaw(WireFrame{WireKind::mediaHello, *viewer->last<HelloAck>()->mediaToken}.encoded());
    loop.runReady();
    auto mediaServer = listener->accepted().back();

    DecodingViewer decoding;
    WireParser fromMedia, fromControl;
    size_t mediaTaken = 0, controlTaken = 0;
    struct Stream {
        int width, height;
        bool chroma444;
    };
    const Stream streams[] = {{320, 180, false}, {320, 240, false}, {320, 240, true}, {240, 320, false}};
    double pts = 0;
    for (const auto& s : streams) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + (s.chroma444 ? " 4:4:4" : " 4:2:0"));
        auto made = VideoEncoder::create(
            s.width, s.height, 60, EncoderBitrate{10, 20}, s.chroma444, false,
            [this](const VideoConfig& config) { last().callbacks.onConfig(config); },
            [this](Bytes wire, bool key) { last().callbacks.onFrame(std::move(wire), key); }, HevcEncoder::factory(),
            [] { return 0.0; });
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<VideoEncoder>>(made));
        const auto encoder = std::get<std::shared_ptr<VideoEncoder>>(made);
        for (int step = 0; step < 3; ++step) {
            encoder->encode(movingStripes(s.width, s.height, step), pts += 1.0 / 60, true);
            last().life.lastOutputAt = loop.now();
            loop.runReady();
            decoding.take(mediaServer, fromMedia, mediaTaken);
            decoding.take(control(), fromControl, controlTaken);
        }
        encoder->invalidate();
        ASSERT_NE(decoding.picture, nullptr);
        EXPECT_EQ(decoding.picture->width(), s.width);
        EXPECT_EQ(decoding.picture->height(), s.height);
        EXPECT_EQ(decoding.picture->chroma(), s.chroma444 ? "4:4:4" : "4:2:0");
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(StreamingTest, QualityRequestsTakeTheCheapestChangeAfterTheirDebounce) {
    QualityRequest base{60, 20, 1920, true, std::nullopt, std::nullopt};
    auto viewer = authenticate(base);
    run(last());
    frame(last(), true);

    // Two requests 100 ms apart apply once, with the second; only the bitrate differs.
    QualityRequest a = base;
    a.bitrateMbps = 30;
    QualityRequest b = base;
    b.bitrateMbps = 10;
    viewer->send(a);
    loop.advance(0.1);
    viewer->send(b);
    loop.advance(0.1);
    EXPECT_TRUE(last().updates.empty());
    loop.advance(0.06);
    ASSERT_EQ(last().updates.size(), 1u);
    EXPECT_EQ(last().updates[0].fps, 0);
    EXPECT_EQ(last().updates[0].bitrate, (EncoderBitrate{10, 10}));
    EXPECT_EQ(captures.size(), 1u);

    // A new size is an online change; a stream left silent for 1.5 s after it restarts.
    QualityRequest c = b;
    c.maxLongEdge = 1280;
    viewer->send(c);
    loop.advance(0.2);
    ASSERT_EQ(last().updates.size(), 2u);
    EXPECT_EQ(last().updates[1].longEdge, 1280);
    last().updates[1].completion(true);
    loop.runReady();
    EXPECT_EQ(session()->appliedLongEdge(), 1280);
    loop.advance(1.4);
    EXPECT_EQ(captures.size(), 1u);
    loop.advance(0.2);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_EQ(last().settings.maxLongEdge, 1280);

    // An audio codec change needs a new capture.
    run(last());
    frame(last(), true);
    QualityRequest d = c;
    d.audioCodecs = std::vector<std::string>{"opus"};
    viewer->send(d);
    loop.advance(0.2);
    ASSERT_EQ(captures.size(), 3u);
    EXPECT_TRUE(last().settings.audioCodec.has_value());
}

TEST_F(StreamingTest, AFailedOnlineChangeDuringADisplayChangeWaitsForIt) {
    auto viewer = authenticate(QualityRequest{60, 20, 1920, true, std::nullopt, std::nullopt});
    run(last());
    frame(last(), true);
    viewer->send(QualityRequest{30, 20, 1920, true, std::nullopt, std::nullopt});
    loop.advance(0.2);
    ASSERT_EQ(last().updates.size(), 1u);
    session()->scheduleScreenResync(1.0, false);  // a display change is under way
    last().updates[0].completion(false);
    loop.runReady();
    EXPECT_TRUE(session()->qualityChanges().pending);
    EXPECT_EQ(captures.size(), 1u);
    loop.advance(1.0);  // the resync finds the display unchanged and applies the waiting request
    EXPECT_FALSE(session()->qualityChanges().pending);
    EXPECT_EQ(last().updates.size(), 2u);
}

TEST_F(StreamingTest, RequestsAreResolvedWithinTheirBounds) {
    struct Case {
        QualityRequest request;
        int fps;
        int longEdge;
        double mbps;
    };
    const std::vector<Case> cases = {
        {{240, 0.5, 8000, false, std::nullopt, std::nullopt}, 120, 6144, 1},
        {{-5, 100, 0, true, std::nullopt, std::nullopt}, 1, 960, 60},  // no local-network path: 60 at most
        {{0, 25, 2560, true, std::nullopt, std::nullopt}, 60, 2560, 25},
    };
    auto viewer = authenticate(std::nullopt, {"viewerExit1", "macLANQuality"});
    NetworkPath routed;
    routed.interfaces = {NetworkInterface{"eth0", 2, InterfaceType::wiredEthernet}};
    routed.reach = PathReach::routed;
    routed.remoteEndpoint = Endpoint::hostPort("198.51.100.20", 50000);
    control()->setPath(routed);
    for (const auto& c : cases) {
        const auto resolved = session()->resolveQuality(c.request);
        EXPECT_EQ(resolved.fps, c.fps);
        EXPECT_EQ(resolved.longEdge, c.longEdge);
        EXPECT_DOUBLE_EQ(resolved.bitrateMbps, c.mbps);
    }

    // On a direct local path an adaptive viewer offering the LAN feature may go up to 180.
    NetworkPath lan;
    lan.interfaces = {NetworkInterface{"eth0", 2, InterfaceType::wiredEthernet}};
    lan.reach = PathReach::lan;
    lan.remoteEndpoint = Endpoint::hostPort("192.168.1.20", 50000);
    control()->setPath(lan);
    EXPECT_DOUBLE_EQ(session()->resolveQuality(QualityRequest{60, 100, 1920, true, std::nullopt, std::nullopt}).bitrateMbps, 100);
    EXPECT_DOUBLE_EQ(session()->resolveQuality(QualityRequest{60, 250, 1920, true, std::nullopt, std::nullopt}).bitrateMbps, 180);
    EXPECT_DOUBLE_EQ(session()->resolveQuality(QualityRequest{60, 250, 1920, false, std::nullopt, std::nullopt}).bitrateMbps, 60);
    lan.expensive = true;
    control()->setPath(lan);
    EXPECT_DOUBLE_EQ(session()->resolveQuality(QualityRequest{60, 250, 1920, true, std::nullopt, std::nullopt}).bitrateMbps, 60);
}

TEST_F(StreamingTest, TheBitrateFollowsDropsFlushesAndTheFloorLowersTheResolution) {
    auto viewer = authenticate(QualityRequest{60, 20, 2560, true, std::nullopt, std::nullopt});
    run(last());
    frame(last(), true);
    control()->setHoldSendCompletions(true);

    // One window: 30 % of 20 frames refused -> the bitrate halves.
    auto window = [&](int sent, int refused) {
        control()->releaseSendCompletions();
        loop.runReady();
        frame(last(), true);
        for (int i = 1; i < sent; ++i) {
            frame(last(), false);
            control()->releaseSendCompletions();
            loop.runReady();
        }
        for (int i = 0; i < 4; ++i) frame(last(), false);  // fill the window
        for (int i = 0; i < refused; ++i) frame(last(), false);
        loop.advance(2.0);
        control()->releaseSendCompletions();
        loop.runReady();
        frame(last(), true);  // the first frame after the window closes it
    };
    window(10, 6);
    EXPECT_DOUBLE_EQ(session()->currentBitrate(), 10);
    ASSERT_FALSE(last().updates.empty());
    EXPECT_EQ(last().updates.back().bitrate, (EncoderBitrate{10, 20}));

    // Flushes reported by the viewer cut it by 30 %, never below 4.
    viewer->send(ClientStats{60, 2, 10});
    loop.runReady();
    EXPECT_DOUBLE_EQ(session()->currentBitrate(), 7);
    viewer->send(ClientStats{60, 2, 10});
    loop.runReady();
    viewer->send(ClientStats{60, 1, 10});
    loop.runReady();
    EXPECT_DOUBLE_EQ(session()->currentBitrate(), 4);
    EXPECT_EQ(session()->resolutionTier(), 0);

    // Congestion at the floor twice more: step 1, 30 fps and at most 1920 pixels.
    viewer->send(ClientStats{60, 1, 10});
    loop.runReady();
    viewer->send(ClientStats{60, 1, 10});
    loop.runReady();
    EXPECT_EQ(session()->resolutionTier(), 1);
    EXPECT_TRUE(sawStatus("网络拥塞，降低分辨率保流畅…"));
    ASSERT_FALSE(last().updates.empty());
    EXPECT_EQ(last().updates.back().fps, 30);
    EXPECT_EQ(last().updates.back().longEdge, 1920);
    EXPECT_FALSE(last().updates.back().frameRateOnly);
    last().updates.back().completion(true);
    loop.runReady();

    // A clear link brings the bitrate back to the request, then the resolution step back up.
    const size_t updatesBefore = last().updates.size();
    auto clearWindow = [&] {
        viewer->send(Heartbeat{});
        for (int i = 0; i < 12; ++i) {
            frame(last(), i == 0);
            control()->releaseSendCompletions();
            loop.runReady();
        }
        loop.advance(2.0);
        frame(last(), true);  // closes the window
        control()->releaseSendCompletions();
        loop.runReady();
    };
    for (int i = 0; i < 40 && session()->resolutionTier() > 0; ++i) {
        clearWindow();
        if (last().updates.size() > updatesBefore && last().updates.back().completion) {
            auto done = std::move(last().updates.back().completion);
            done(true);
            loop.runReady();
        }
    }
    EXPECT_DOUBLE_EQ(session()->currentBitrate(), 20);
    EXPECT_EQ(session()->resolutionTier(), 0);
    EXPECT_TRUE(sawStatus("网络恢复，提升画质档位…"));
    EXPECT_EQ(last().updates.back().fps, 60);
    EXPECT_EQ(last().updates.back().longEdge, 2560);
}

TEST(HostCPUUsage, BusyShareIsMeasuredBetweenSamplesAcrossCounterWrap) {
    HostCPUUsage usage;
    EXPECT_FALSE(usage.sample(std::array<uint32_t, 4>{100, 100, 800, 0}).has_value());  // no previous sample
    // user +30, system +10, idle +60: 40 % busy.
    EXPECT_DOUBLE_EQ(*usage.sample(std::array<uint32_t, 4>{130, 110, 860, 0}), 0.4);
    EXPECT_FALSE(usage.sample(std::array<uint32_t, 4>{130, 110, 860, 0}).has_value());  // no tick passed
    // The user counter wraps: 4294967286 -> 4 is 14 ticks.
    usage.previous = std::array<uint32_t, 4>{4294967286u, 0, 0, 0};
    EXPECT_DOUBLE_EQ(*usage.sample(std::array<uint32_t, 4>{4, 0, 14, 0}), 0.5);
    EXPECT_FALSE(usage.sample(std::nullopt).has_value());  // a failed read forgets the previous sample
    EXPECT_FALSE(usage.sample(std::array<uint32_t, 4>{200, 200, 200, 0}).has_value());
}

TEST(DesktopWatchers, TheCursorIsReadOnceAtStartThenFollowedOnlyThroughAnnouncedChanges) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"left_ptr", "arrow"},         {"xterm", "iBeam"},   {"text", "iBeam"},
        {"hand2", "pointingHand"},     {"pointer", "pointingHand"}, {"grabbing", "openHand"},
        {"sb_h_double_arrow", "resizeLeftRight"}, {"ns-resize", "resizeUpDown"},
        {"crosshair", "crosshair"},    {"watch", "arrow"},   {"", "arrow"},
    };
    for (const auto& [name, shape] : names) EXPECT_EQ(CursorShapeWatcher::shapeForCursorName(name), shape) << name;

    ManualLoop loop;
    auto queue = loop.makeQueue("main");
    std::optional<std::string> current = "xterm";
    int reads = 0;
    std::vector<std::string> reported;
    std::function<void(const std::string&)> announce;
    std::weak_ptr<void> source;
    auto watcher = CursorShapeWatcher::start(
        queue,
        [&] {
            ++reads;
            return current;
        },
        [&](std::function<void(const std::string&)> changed) {
            announce = [queue, changed](const std::string& name) { queue->async([changed, name] { changed(name); }); };
            auto token = std::make_shared<int>(0);
            source = token;
            return token;
        },
        [&](const std::string& shape) { reported.push_back(shape); });
    loop.runReady();
    EXPECT_EQ(reads, 1);  // the shape showing when the session starts
    EXPECT_EQ(reported, std::vector<std::string>{"iBeam"});

    // A still desktop: nothing is read, however long.
    loop.advance(60);
    EXPECT_EQ(reads, 1);

    // Each announced change is one report at most: names of the same shape report nothing.
    for (const char* name : {"hand2", "hand1", "grab", "grabbing", "", "left_ptr", "xterm"}) announce(name);
    loop.runReady();
    EXPECT_EQ(reported, (std::vector<std::string>{"iBeam", "pointingHand", "openHand", "arrow", "iBeam"}));
    EXPECT_EQ(reads, 1);

    watcher->stop();
    announce("crosshair");
    loop.runReady();
    EXPECT_EQ(reported.size(), 5u);
    watcher.reset();
    EXPECT_TRUE(source.expired());  // the server's notifications end with the watcher
}

TEST(DesktopWatchers, AnArrowAtStartReportsNothingAndAnUnreadableCursorIsSkipped) {
    ManualLoop loop;
    auto queue = loop.makeQueue("main");
    for (std::optional<std::string> current : {std::optional<std::string>("left_ptr"), std::optional<std::string>()}) {
        std::vector<std::string> reported;
        auto watcher = CursorShapeWatcher::start(
            queue, [&] { return current; }, nullptr, [&](const std::string& shape) { reported.push_back(shape); });
        loop.runReady();
        EXPECT_TRUE(reported.empty());
        EXPECT_EQ(watcher->lastShape(), "arrow");
    }
}

TEST(DesktopWatchers, TheFrontApplicationIsReportedAtStartAndAtEveryActivation) {
    ManualLoop loop;
    auto queue = loop.makeQueue("main");
    std::optional<FrontApplication> current = FrontApplication{"Text Editor", "gedit"};
    std::vector<FrontApplication> reported;
    std::function<void()> activate;
    std::weak_ptr<void> source;
    auto watcher = FrontAppWatcher::start(
        queue, [&] { return current; },
        [&](std::function<void()> activated) {
            activate = [queue, activated] { queue->async(activated); };
            auto token = std::make_shared<int>(0);
            source = token;
            return token;
        },
        [&](const FrontApplication& front) { reported.push_back(front); });
    loop.runReady();
    ASSERT_EQ(reported.size(), 1u);
    loop.advance(2);  // nothing is polled between activations
    EXPECT_EQ(reported.size(), 1u);

    // Each activation reports what is in front, the same application again too; the bare desktop nothing.
    for (auto front : std::vector<std::optional<FrontApplication>>{FrontApplication{"xclock", "XClock"}, std::nullopt,
                                                                    FrontApplication{"xclock", "XClock"}}) {
        current = front;
        activate();
        loop.runReady();
    }
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_EQ(reported[1].applicationID, "XClock");
    EXPECT_EQ(reported[2].name, "xclock");

    // Stopped, it reports nothing more, and releasing it ends the activation source.
    watcher->stop();
    activate();
    loop.runReady();
    EXPECT_EQ(reported.size(), 3u);
    watcher.reset();
    EXPECT_TRUE(source.expired());
}

TEST_F(StreamingTest, TheFrameRateStepsDownUnderEncoderPressureAndBackUpWithHeadroom) {
    // A picture too small to halve: slow pictures step the frame rate.
    auto viewer = authenticate(QualityRequest{60, 15, 960, true, std::nullopt, std::nullopt});
    run(last());
    frame(last(), true);
    // Slow encodes (80 ms a frame at 60 fps) and no frames reaching the viewer: pressure, three
    // samples in a row, after the first sample that only sets the baseline.
    for (int second = 0; second < 4; ++second) {
        last().encoded(60, 80);
        last().life.lastOutputAt = loop.now();
        loop.advance(1);
    }
    ASSERT_EQ(last().updates.size(), 1u);
    EXPECT_EQ(last().updates[0].fps, 45);
    EXPECT_TRUE(last().updates[0].frameRateOnly);
    ASSERT_TRUE(session()->frameRate().limit.has_value());
    last().updates[0].completion(true);
    loop.runReady();
    EXPECT_EQ(session()->appliedFPS(), 45);

    // Twelve healthy samples at the new rate lift the limit back to the request.
    for (int second = 0; second < 14 && last().updates.size() == 1; ++second) {
        viewer->send(Heartbeat{});
        for (int i = 0; i < 45; ++i) frame(last(), i == 0);
        last().encoded(45, 10);
        loop.advance(1);
    }
    ASSERT_EQ(last().updates.size(), 2u);
    EXPECT_EQ(last().updates[1].fps, 60);
    EXPECT_FALSE(session()->frameRate().limit.has_value());
}

TEST_F(StreamingTest, AScreenResyncRestartsCaptureOnlyWhenTheDisplayChangedOrWhenForced) {
    auto viewer = authenticate();
    run(last());
    frame(last(), true);
    const size_t acks = viewer->count<HelloAck>();

    // Calls within the delay collapse into one resync; an unchanged display only resends helloAck.
    session()->scheduleScreenResync(1.0, false);
    loop.advance(0.5);
    session()->scheduleScreenResync(1.0, false);
    loop.advance(0.9);
    EXPECT_EQ(viewer->count<HelloAck>(), acks);
    loop.advance(0.2);
    EXPECT_EQ(viewer->count<HelloAck>(), acks + 1);
    EXPECT_EQ(captures.size(), 1u);

    // A new mode restarts capture on it, and the viewer hears of the display with the new stream.
    screen.current = CaptureGeometry{1, 2560, 1440, 2560, 1440};
    session()->scheduleScreenResync(1.0, false);
    loop.advance(1.0);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_TRUE(sawStatus("显示器配置变化，重启采集…"));
    EXPECT_TRUE(captures.front()->ended);
    run(last());
    last().callbacks.onConfig(VideoConfig{{1}, {2}, {3}, 1920, 1080});
    loop.runReady();
    EXPECT_EQ(viewer->count<HelloAck>(), acks + 2);
    EXPECT_EQ(viewer->last<HelloAck>()->screenWidth, 2560);
    // Once the new stream runs, the host's status line no longer says capture is restarting.
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().key, "已连接：%@");

    // Forced, it restarts even on the same display.
    session()->scheduleScreenResync(0.05, true);
    loop.advance(0.1);
    EXPECT_EQ(captures.size(), 3u);
}

TEST_F(StreamingTest, DisplayChangesRestartCaptureOnceASecondAfterTheLastAndNotAfterClose) {
    auto viewer = authenticate();
    run(last());
    frame(last(), true);
    const size_t acks = viewer->count<HelloAck>();

    // One change arrives as a burst of events; capture restarts once, a second after the last one.
    screen.current = CaptureGeometry{1, 2560, 1440, 2560, 1440};
    displays.notify({DisplayChangeEvent::Kind::crtc});
    loop.advance(0.6);
    displays.notify({DisplayChangeEvent::Kind::output, 0x40});
    displays.notify({DisplayChangeEvent::Kind::screen});
    loop.advance(0.99);
    EXPECT_EQ(captures.size(), 1u);
    loop.advance(0.02);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_TRUE(captures.front()->ended);
    EXPECT_TRUE(sawStatus("显示器配置变化，重启采集…"));
    run(last());
    last().callbacks.onConfig(VideoConfig{{1}, {2}, {3}, 2560, 1440});
    loop.runReady();
    EXPECT_EQ(viewer->count<HelloAck>(), acks + 1);
    EXPECT_EQ(viewer->last<HelloAck>()->screenWidth, 2560);
    loop.advance(5);
    EXPECT_EQ(captures.size(), 2u);

    // A change pending when the session closes resyncs nothing, and later changes reach no watcher.
    displays.notify();
    loop.advance(0.5);
    session()->close(false);
    loop.runReady();
    const int delivered = screenChangesDelivered;
    displays.notify();
    loop.advance(3);
    EXPECT_EQ(screenChangesDelivered, delivered);
    EXPECT_EQ(captures.size(), 2u);
    EXPECT_EQ(viewer->count<HelloAck>(), acks + 1);
}

TEST_F(StreamingTest, ADisplayThatOnlyMovedInTheRootWindowGetsANewStream) {
    // A display right of another one, which goes off: this one moves to the root origin with the same
    // id, size and mode. The old stream would go on reading a region that is no longer there.
    screen.current = CaptureGeometry{1, 1360, 850, 1360, 850, 2560, 0};
    auto viewer = authenticate();
    run(last());
    frame(last(), true);

    const int discards = prewarmDiscards;
    screen.current->rootX = 0;
    displays.notify({DisplayChangeEvent::Kind::crtc});
    loop.advance(1.1);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_TRUE(captures.front()->ended);
    EXPECT_TRUE(sawStatus("显示器配置变化，重启采集…"));
    EXPECT_EQ(prewarmDiscards, discards + 1) << "a listing from before the move would aim at the old place";

    // The new stream is where the display is now: nothing more restarts.
    run(last());
    last().callbacks.onConfig(VideoConfig{{1}, {2}, {3}, 1360, 850});
    loop.advance(3);
    EXPECT_EQ(captures.size(), 2u);
}

TEST_F(StreamingTest, CaptureRestartsOnceWhenTheVirtualDisplaysBackingHasSettled) {
    // The session captures our virtual display (id 7) in a mode the viewer asked for.
    virtualID = 7;
    virtualModeRequested = true;
    screen.current = CaptureGeometry{7, 2560, 1440, 2560, 1440};
    auto viewer = authenticate();
    ASSERT_EQ(captures.size(), 1u);
    run(last());
    frame(last(), true);
    ASSERT_EQ(last().settleWaits, 1) << "a started attempt waits for the backing";

    auto content = std::make_shared<const ShareableContent>();
    last().settleCompletion(content);
    loop.runReady();
    ASSERT_EQ(captures.size(), 2u) << "capture restarts on the settled display";
    EXPECT_EQ(last().settings.preparedContent, content);
    run(last());
    EXPECT_EQ(last().settleWaits, 0) << "the restart does not wait again";

    // Starts a fresh attempt (a forced resync) and returns its pending settle completion.
    auto freshAttempt = [&] {
        session()->scheduleScreenResync(0.05, true);
        loop.advance(0.1);
        run(last());
        frame(last(), true);
        return last().settleCompletion;
    };
    struct Case { const char* name; std::function<void()> change; };
    const Case cases[] = {
        {"no requested mode", [&] { virtualModeRequested = false; }},
        {"another display became ours", [&] { virtualID = 9; }},
        {"a display change is pending", [&] { session()->scheduleScreenResync(5, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        virtualID = 7;
        virtualModeRequested = true;
        auto settle = freshAttempt();
        ASSERT_TRUE(settle);
        const size_t before = captures.size();
        c.change();
        settle(content);
        loop.runReady();
        EXPECT_EQ(captures.size(), before);
    }
    const size_t beforeResync = captures.size();
    loop.advance(5.5);
    EXPECT_EQ(captures.size(), beforeResync + 1) << "the pending resync restarts capture, forced by the settled backing";
    run(last());
    frame(last(), true);

    virtualID = 7;
    virtualModeRequested = true;
    auto stale = freshAttempt();
    freshAttempt();
    const size_t before = captures.size();
    stale(content);
    loop.runReady();
    EXPECT_EQ(captures.size(), before) << "a settled backing of an older attempt does nothing";
}

namespace {

// A viewer turns our virtual display on or changes it: the display side makes it on the main queue,
// and capture can see it only some polls later (`contentReady`).
class VirtualPreparationTest : public StreamingTest {
protected:
    void configure(HostEnvironment& environment) override {
        environment.isOwnedVirtual = [this](uint32_t id) { return owned && virtualID == id; };
        environment.selectedDisplay = [this] { return selected.empty() ? std::nullopt : selected.back(); };
        environment.followSessionDisplay = [this](bool) {
            if (!localUserOwnsVirtual) selected.push_back(std::nullopt);
        };
        environment.makeVirtualContentQueue = [this] { return loop.makeQueue("corvex.agent.virtual-content"); };
        environment.virtualDisplayContent = [this](uint32_t id) -> PreparedContent {
            probes.push_back(id);
            if (!contentReady) return nullptr;
            auto& content = contents[id];
            if (!content) content = std::make_shared<const ShareableContent>();
            return content;
        };
        VirtualDisplayControl::setApplyRequest([this](const VirtualDisplayRequest& request) {
            return onApply ? onApply(request) : false;
        });
        VirtualDisplayControl::setDidLoseVirtualCapture([this](std::shared_ptr<AgentSession>) { ++lostVirtualCapture; });
    }
    void TearDown() override {
        StreamingTest::TearDown();
        VirtualDisplayControl::setApplyRequest(nullptr);
        VirtualDisplayControl::setDidLoseVirtualCapture(nullptr);
    }

    // Sends a virtual-display request whose application leaves `display` as our virtual display and the
    // capture target (nothing: no virtual display, capture back on the physical one).
    void requestVirtual(ScriptedViewer& viewer, bool enabled, std::optional<CaptureGeometry> display) {
        onApply = [this, display](const VirtualDisplayRequest&) {
            virtualID = display ? std::optional<uint32_t>(display->id) : std::nullopt;
            screen.current = display ? *display : physical;
            return true;
        };
        VirtualDisplayRequest request;
        request.enabled = enabled;
        if (display) {
            request.width = display->pixelWidth;
            request.height = display->pixelHeight;
        }
        viewer.send(request);
        loop.runReady();
    }
    // The capture just started runs and sends its key frame, which closes its start budget.
    void settle() {
        run(last());
        frame(last(), true);
    }
    // A viewer in, its first capture settled.
    std::unique_ptr<ScriptedViewer> settledViewer() {
        auto viewer = authenticate();
        settle();
        return viewer;
    }
    // Capture runs on our virtual display (id 7) at `rootX` in the root window; the physical outputs
    // are switched off.
    std::unique_ptr<ScriptedViewer> streamOursWithTheOutputsOff(int64_t rootX) {
        virtualID = 7;
        screen.current = CaptureGeometry{7, 1360, 850, 1360, 850, rootX, 0};
        auto viewer = authenticate(std::nullopt, {"viewerExit1", "machp"});
        settle();
        session()->physicalCurtainChanged(PhysicalCurtainStatus::off, true);
        loop.runReady();
        return viewer;
    }

    const CaptureGeometry physical{1, 1920, 1080, 1920, 1080};
    const CaptureGeometry virtual7{7, 2560, 1440, 2560, 1440};
    bool owned = true;
    int lostVirtualCapture = 0;  // the display side was told capture left our virtual display
    bool localUserOwnsVirtual = false;  // the local user's virtual display keeps the viewer's selection
    bool contentReady = false;
    std::vector<uint32_t> probes;  // display ids the poll asked for, in order
    std::map<uint32_t, PreparedContent> contents;
    std::function<bool(const VirtualDisplayRequest&)> onApply;
};

}  // namespace

TEST_F(VirtualPreparationTest, CaptureMovesToTheNewVirtualDisplayOnceItCanBeCaptured) {
    auto viewer = settledViewer();
    const size_t acks = viewer->count<HelloAck>();

    requestVirtual(*viewer, true, virtual7);
    EXPECT_TRUE(sawStatus("客户端开启虚拟显示器…"));
    EXPECT_TRUE(session()->changingDisplay());
    EXPECT_EQ(probes, std::vector<uint32_t>{7});
    session()->scheduleScreenResync(0.05, false);  // a screen notification does not cut the preparation short
    loop.advance(0.25);
    EXPECT_EQ(probes.size(), 3u) << "polled every 100 ms";
    ASSERT_EQ(captures.size(), 1u) << "nothing restarts while the display cannot be captured";

    contentReady = true;
    loop.advance(0.1);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_TRUE(captures.front()->ended);
    EXPECT_EQ(last().settings.displayID, 7u);
    EXPECT_EQ(last().settings.preparedContent, contents[7]) << "the start uses the content the poll found";
    EXPECT_FALSE(session()->changingDisplay());
    run(last());
    EXPECT_EQ(last().settleWaits, 1) << "a prepared start still waits for a settling backing";
    last().callbacks.onConfig(VideoConfig{{1}, {2}, {3}, 2560, 1440});
    loop.runReady();
    EXPECT_EQ(viewer->count<HelloAck>(), acks + 1) << "the new display is described with its first configuration";
    EXPECT_EQ(viewer->last<HelloAck>()->screenWidth, 2560);

    loop.advance(2);
    EXPECT_EQ(captures.size(), 2u) << "the fallback resync went with the hand-over";
    EXPECT_EQ(probes.size(), 4u) << "so did the poll";
}

TEST_F(VirtualPreparationTest, OnceTheDisplayStreamsTheStatusLineSaysConnected) {
    // The status line as the host's page shows it: its key and argument.
    auto shown = [this] { return statuses.empty() ? std::string() : statuses.back().key + " | " + statuses.back().argument.value_or(""); };
    const std::string connected = "已连接：%@ | Test Viewer";
    auto viewer = settledViewer();
    struct Case {
        const char* name;
        std::function<void()> change;
        bool restarts;
    };
    const Case cases[] = {
        {"a new virtual display", [&] { requestVirtual(*viewer, true, virtual7); }, true},
        {"a request for the virtual display that already streams",
         [&] {
             onApply = [](const VirtualDisplayRequest&) { return false; };
             VirtualDisplayRequest request;
             request.enabled = true;
             viewer->send(request);
             loop.runReady();
         },
         false},
        {"the virtual display turned off", [&] { requestVirtual(*viewer, false, std::nullopt); }, true},
        {"a selection of another display",
         [&] {
             screen.current = CaptureGeometry{2, 1280, 800, 2560, 1600};
             viewer->send(SelectDisplay{2});
             loop.runReady();
         },
         true},
    };
    contentReady = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = captures.size();
        c.change();
        if (c.restarts) {
            EXPECT_NE(shown(), connected) << "not before the new stream runs";
            loop.advance(1.1);
            ASSERT_EQ(captures.size(), before + 1);
            run(last());
            last().callbacks.onConfig(VideoConfig{{1}, {2}, {3}, 1360, 850});
            loop.runReady();
        }
        EXPECT_EQ(shown(), connected);
        loop.advance(2);
        EXPECT_EQ(shown(), connected) << "and it stays";
    }
}

TEST_F(VirtualPreparationTest, ANewerChangeCancelsThePreparationItOvertakes) {
    auto viewer = settledViewer();
    struct Case {
        const char* name;
        std::function<void()> overtake;
        uint32_t restartsOn;
        bool prepared;
    };
    const Case cases[] = {
        {"a request that makes another virtual display",
         [&] { requestVirtual(*viewer, true, CaptureGeometry{8, 3840, 2160, 3840, 2160}); }, 8, true},
        {"a request that turns the virtual display off", [&] { requestVirtual(*viewer, false, std::nullopt); }, 1, false},
        {"a selection of another display",
         [&] {
             screen.current = CaptureGeometry{2, 1280, 800, 2560, 1600};
             const int lost = lostVirtualCapture;
             viewer->send(SelectDisplay{2});
             loop.runReady();
             EXPECT_EQ(lostVirtualCapture, lost + 1) << "the physical outputs are no longer kept off for us";
         },
         2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        viewer->send(Heartbeat{});
        contentReady = false;
        requestVirtual(*viewer, true, virtual7);
        ASSERT_TRUE(session()->changingDisplay());
        const size_t before = captures.size();
        c.overtake();
        contentReady = true;
        probes.clear();
        loop.advance(1.5);
        ASSERT_EQ(captures.size(), before + 1) << "exactly one restart, for the newer change";
        EXPECT_EQ(last().settings.displayID, c.restartsOn);
        EXPECT_EQ(last().settings.preparedContent != nullptr, c.prepared);
        EXPECT_EQ(std::count(probes.begin(), probes.end(), 7u), 0) << "the overtaken poll asked no more";
        settle();
        EXPECT_FALSE(session()->changingDisplay());
    }
}

TEST_F(VirtualPreparationTest, TheSessionEndingDuringAPreparationLeavesNothingRunning) {
    auto viewer = settledViewer();
    requestVirtual(*viewer, true, virtual7);
    ASSERT_TRUE(session()->changingDisplay());

    session()->close(false);
    loop.runReady();
    contentReady = true;
    probes.clear();
    loop.advance(3);
    EXPECT_TRUE(probes.empty()) << "the poll stopped with the session";
    EXPECT_EQ(captures.size(), 1u) << "no capture starts for a closed session";
    EXPECT_TRUE(captures.front()->ended);
}

TEST_F(VirtualPreparationTest, TheFallbackRestartsCaptureWhenThePreparationCannotHandOver) {
    auto viewer = settledViewer();
    struct Case {
        const char* name;
        std::function<void()> meanwhile;  // after the request, before the first poll that could succeed
    };
    const Case cases[] = {
        {"the display never becomes capturable", [] {}},
        {"capture sees a display that is not ours", [&] {
             owned = false;
             contentReady = true;
         }},
        {"capture has moved to another display", [&] {
             screen.current = physical;
             contentReady = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        viewer->send(Heartbeat{});
        owned = true;
        contentReady = false;
        requestVirtual(*viewer, true, virtual7);
        const size_t before = captures.size();
        c.meanwhile();
        loop.advance(0.95);
        EXPECT_EQ(captures.size(), before) << "nothing starts before the fallback";
        loop.advance(0.1);
        ASSERT_EQ(captures.size(), before + 1) << "the fallback restarts capture one second after the request";
        EXPECT_EQ(last().settings.preparedContent, nullptr);
        EXPECT_EQ(last().settings.displayID, screen.current->id);
        EXPECT_TRUE(sawStatus("显示器配置变化，重启采集…"));
        EXPECT_FALSE(session()->changingDisplay());
        probes.clear();
        loop.advance(0.5);
        EXPECT_TRUE(probes.empty()) << "the fallback ended the poll";
        settle();
    }
}

TEST_F(VirtualPreparationTest, WithTheOutputsOffARestartingCaptureIsNotALostOne) {
    // Our virtual display was right of the physical one; with the outputs off it moves to the root
    // origin, which restarts capture.
    auto viewer = streamOursWithTheOutputsOff(1920);
    screen.current->rootX = 0;
    displays.notify({DisplayChangeEvent::Kind::crtc});
    loop.advance(1.1);
    ASSERT_EQ(captures.size(), 2u);

    // Heartbeats while the new stream starts, and once it runs, leave the outputs off.
    viewer->send(Heartbeat{});
    loop.runReady();
    EXPECT_EQ(lostVirtualCapture, 0);
    settle();
    viewer->send(Heartbeat{});
    loop.runReady();
    EXPECT_EQ(lostVirtualCapture, 0);

    // A start that never runs keeps them off only until its retry budget ends.
    session()->scheduleScreenResync(0.05, true);
    loop.advance(0.1);
    ASSERT_EQ(captures.size(), 3u);
    for (int second = 0; second < 9; ++second) {
        viewer->send(Heartbeat{});
        loop.advance(1.0);
    }
    EXPECT_EQ(lostVirtualCapture, 0);
    for (int second = 0; second < 2; ++second) {
        viewer->send(Heartbeat{});
        loop.advance(1.0);
    }
    EXPECT_GE(lostVirtualCapture, 1) << "the physical outputs must come back";
}

TEST_F(VirtualPreparationTest, WithTheOutputsOffTheStreamThatFailsBecauseOurDisplayMovedIsNotALostOne) {
    auto viewer = streamOursWithTheOutputsOff(1280);
    const CaptureStreamError leftTheScreen{CaptureStreamError::kDomain,
                                           static_cast<int32_t>(CaptureStreamCode::noCaptureSource), "left the screen"};

    // The switch-off moved our display to the root origin; its stream fails before the display
    // listing shows the move, and a heartbeat comes in before the retry.
    fail(last(), leftTheScreen);
    screen.current->rootX = 0;
    viewer->send(Heartbeat{});
    loop.runReady();
    EXPECT_EQ(lostVirtualCapture, 0);
    loop.advance(1.5);
    EXPECT_EQ(lostVirtualCapture, 0);
    ASSERT_EQ(captures.size(), 2u) << "capture follows the display";
    EXPECT_EQ(last().geometry->rootX, 0);
    settle();

    // The same failure on a display that did not move is a lost capture, once the retry sees that.
    fail(last(), leftTheScreen);
    loop.advance(0.3);
    EXPECT_EQ(lostVirtualCapture, 1);
}

// Our own display taken away because the viewer's request asked for it (the standard mode, the display
// made again at the viewer's new size) is no capture failure: no error line or diagnostics event, no
// retry and no word to the display side that capture was lost; capture restarts on the next display
// at once, whether the stream's end comes while the request is applied or after.
TEST_F(VirtualPreparationTest, OurDisplayRemovedAsAskedIsNoFailureAndCaptureMovesOnAtOnce) {
    const CaptureStreamError removed = CaptureStreamError::make(CaptureStreamCode::targetRemoved, "removed");
    const CaptureGeometry remade{8, 1200, 800, 1200, 800};
    struct Case {
        const char* name;
        bool enabled;
        std::optional<CaptureGeometry> next;  // our display after the request; none: the physical one
        bool endsDuringApply;
    };
    const Case cases[] = {
        {"standard mode, the end heard during the switch", false, std::nullopt, true},
        {"standard mode, the end heard after it", false, std::nullopt, false},
        {"made again at a new size", true, remade, true},
    };
    contentReady = true;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device = ViewerDevice{};
        device.id = "VIEWER-REMOVED-" + std::to_string(++n);
        captures.clear();
        virtualID = 7;
        screen.current = virtual7;
        auto viewer = settledViewer();
        diagnosticEvents.clear();
        const int lost = lostVirtualCapture;
        const std::shared_ptr<FakeCapture> ours = captures.back();
        onApply = [&](const VirtualDisplayRequest&) {
            virtualID = c.next ? std::optional<uint32_t>(c.next->id) : std::nullopt;
            screen.current = c.next.value_or(physical);
            if (c.endsDuringApply) ours->callbacks.onFailure(removed);
            return true;
        };
        VirtualDisplayRequest request;
        request.enabled = c.enabled;
        if (c.next) {
            request.width = c.next->pixelWidth;
            request.height = c.next->pixelHeight;
        }
        viewer->send(request);
        loop.runReady();
        if (!c.endsDuringApply) fail(*ours, removed);
        ASSERT_EQ(captures.size(), 2u) << "capture did not restart at once";
        EXPECT_EQ(last().settings.displayID, c.next.value_or(physical).id);
        loop.advance(2);
        EXPECT_EQ(captures.size(), 2u) << "nothing was retried";
        EXPECT_EQ(viewer->last<CaptureError>(), nullptr);
        EXPECT_EQ(lostVirtualCapture, lost);
        for (const auto& event : diagnosticEvents) EXPECT_NE(event.kind, "captureError");
        server->session()->close(false);
        loop.runReady();
    }
}

TEST_F(VirtualPreparationTest, RequestsThatLeaveNothingToPrepareNeverPoll) {
    auto viewer = settledViewer();

    // Nothing changed: the viewer hears the unchanged state at once, and capture goes on.
    onApply = [](const VirtualDisplayRequest&) { return false; };
    const size_t acks = viewer->count<HelloAck>();
    VirtualDisplayRequest request;
    request.enabled = true;
    viewer->send(request);
    loop.runReady();
    EXPECT_EQ(viewer->count<HelloAck>(), acks + 1);
    EXPECT_FALSE(session()->changingDisplay());
    loop.advance(2);
    EXPECT_EQ(captures.size(), 1u);

    // A display the viewer selected stays selected while the local user owns the virtual display, so
    // capture does not move to the new one: the ordinary resync restarts it where it is.
    localUserOwnsVirtual = true;
    selected.push_back(2);
    screen.current = CaptureGeometry{2, 1280, 800, 2560, 1600};
    onApply = [this](const VirtualDisplayRequest&) {
        virtualID = 7;
        return true;
    };
    viewer->send(request);
    loop.runReady();
    EXPECT_TRUE(session()->changingDisplay());
    loop.advance(1.05);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_EQ(last().settings.displayID, 2u);
    EXPECT_EQ(last().settings.preparedContent, nullptr);
    EXPECT_TRUE(probes.empty());
}

TEST_F(StreamingTest, ANewEncoderStartsANewBaselineEvenAtTheOldOnesAddress) {
    // A picture too small to halve, so that slow pictures are ordinary encoder pressure.
    auto viewer = authenticate(QualityRequest{60, 15, 960, true, std::nullopt, std::nullopt});
    run(last());
    frame(last(), true);
    auto slowSecond = [this] {
        last().encoded(60, 80);
        last().life.lastOutputAt = loop.now();
        loop.advance(1);
    };
    // The baseline and two seconds of pressure, then a new encoder: what the old one counted does
    // not carry over, so three more seconds of pressure are needed after the new baseline.
    for (int second = 0; second < 3; ++second) slowSecond();
    last().replaceEncoderInPlace();
    for (int second = 0; second < 3; ++second) slowSecond();
    EXPECT_TRUE(last().updates.empty());
    slowSecond();
    ASSERT_EQ(last().updates.size(), 1u);
    EXPECT_EQ(last().updates[0].fps, 45);
}

TEST_F(StreamingTest, AHostThatCannotKeepUpSettlesOnASmallerPictureWithinTwoSamples) {
    // A small host: its encoder or its own share of its two processors is full, or its slow pictures
    // are late; the viewer keeps up with everything sent. One sample sets the baseline; two samples of
    // host-bound pressure suffice. Late: the host may take 50 ms from a change to its picture on the
    // network, the wait for the next picture up to a frame interval of it, the encoder's slow pictures
    // (one in ten here, so its 95th percentile) the rest.
    struct Case {
        const char* name;
        int requestedFPS;
        int sourceFPS;
        double encodeMs;
        std::optional<double> ownShare;  // of both processors
        double machineCPU;
        int expectedFPS;  // 0: no change
        int expectedLongEdge;
        std::optional<double> slowMs = std::nullopt;  // one picture in ten
    };
    const Case cases[] = {
        // Busy 95 % of the time and a third of the changes merged, while the rest of the machine idles.
        {"an encoder busy all the time", 60, 25, 38, std::nullopt, 0.2, 30, 960},
        {"its own processors full at 30 frames a second", 30, 30, 15, 0.97, 0.97, 30, 960},
        {"its own processors full at 50 a second, quick pictures: its size kept at 30", 60, 50, 14, 0.95, 0.2, 30,
         1920},
        {"other programs filling the machine, fast encodes", 60, 58, 10, 0.3, 0.95, 0, 0},
        // Busy 40 % of the time, every picture sent, but 25 ms is more than the 17 ms left at 30.
        {"slow pictures at 30 a second", 30, 30, 12, std::nullopt, 0.2, 30, 960, 25},
        {"the same pictures at 60 a second have 33 ms", 60, 60, 12, std::nullopt, 0.2, 0, 0, 25},
        {"a fast host at 60 a second", 60, 60, 8, std::nullopt, 0.2, 0, 0, 14},
        {"a calm screen's few slow pictures do not count", 30, 10, 12, std::nullopt, 0.2, 0, 0, 25},
        {"a stream slower than 30 a second is not held to the budget", 24, 24, 12, std::nullopt, 0.2, 0, 0, 25},
        // Full at 60 and able to keep 30 at its size, where its pictures would be late: halved at once.
        {"a full encoder steps straight to the halved picture", 60, 40, 22, std::nullopt, 0.2, 30, 960, 26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto viewer = streamingViewer("VIEWER-SMALL-" + std::to_string(&c - cases), c.requestedFPS);
        processCPUSeconds = 100;
        for (int second = 0; second < 3; ++second) {
            if (c.ownShare) *processCPUSeconds += 2 * *c.ownShare;
            loadedSecond(*viewer, c.sourceFPS, c.encodeMs, c.machineCPU, c.slowMs);
        }
        if (c.expectedFPS == 0) {
            EXPECT_TRUE(last().updates.empty());
        } else {
            ASSERT_EQ(last().updates.size(), 1u);
            EXPECT_EQ(last().updates[0].fps, c.expectedFPS);
            EXPECT_EQ(last().updates[0].longEdge, c.expectedLongEdge);
            EXPECT_EQ(last().updates[0].frameRateOnly, c.expectedLongEdge == 1920);
        }
        endSession();
        processCPUSeconds.reset();
    }
}

TEST_F(StreamingTest, TheFrameRateGoesBackUpOnlyWhenTheEncoderHasRoomForTheHigherRate) {
    auto viewer = streamingViewer("VIEWER-ROOM", 60);
    auto second = [&](int fps, double encodeMs) { loadedSecond(*viewer, fps, encodeMs, 0.5); };
    // A full encoder managing 53 a second: down to 45.
    for (int s = 0; s < 3; ++s) second(53, 16.2);
    ASSERT_EQ(last().updates.size(), 1u);
    ASSERT_EQ(last().updates[0].fps, 45);
    last().updates[0].completion(true);
    loop.runReady();
    // At 45 it is busy 73 % of the time: 60 would fill it again, so the rate stays (no back and forth).
    for (int s = 0; s < 20; ++s) second(45, 16.2);
    EXPECT_EQ(last().updates.size(), 1u);
    // Pictures that got cheaper (a calmer screen) leave room: twelve such samples step up.
    for (int s = 0; s < 14 && last().updates.size() == 1; ++s) second(45, 8);
    ASSERT_EQ(last().updates.size(), 2u);
    EXPECT_EQ(last().updates[1].fps, 60);
}

TEST_F(StreamingTest, AHalvedPictureKeepsItsRateAndComesBackOnlyWhenTheFullOneWouldBeInTime) {
    // A screen whose halved picture could be halved again.
    auto viewer = streamingViewer("VIEWER-LATE-BACK", 30, 2560);
    auto second = [&](double encodeMs, double slowMs) { loadedSecond(*viewer, 30, encodeMs, 0.3, slowMs); };
    for (int s = 0; s < 3; ++s) second(12, 25);
    ASSERT_EQ(last().updates.size(), 1u);
    ASSERT_EQ(last().updates[0].longEdge, 1280);
    last().updates[0].completion(true);
    loop.runReady();
    // Still late once halved (the machine got busier): a lower rate would only make changes wait
    // longer for their picture, and the picture is halved once only, so nothing changes.
    for (int s = 0; s < 10; ++s) second(12, 20);
    EXPECT_EQ(last().updates.size(), 1u);
    // Past the minute before the full picture is tried again, quick halved pictures whose slow ones
    // would take 4 × 5 ms at the full size, more than the 17 ms at 30 less a fifth: it stays halved.
    for (int s = 0; s < 75; ++s) second(3, 5);
    EXPECT_EQ(last().updates.size(), 1u);
    // Slow ones of 4 × 3 ms fit: back to the full picture at the same rate.
    for (int s = 0; s < 14 && last().updates.size() == 1; ++s) second(2, 3);
    ASSERT_EQ(last().updates.size(), 2u);
    EXPECT_EQ(last().updates[1].fps, 30);
    EXPECT_EQ(last().updates[1].longEdge, 2560);
}

TEST_F(StreamingTest, AHeartbeatTimeoutReportsWhetherCaptureWasStillFresh) {
    struct Case {
        const char* name;
        SessionCapture::State state;
        int64_t fresh;
    };
    const Case cases[] = {
        {"a viewer gone silent over a working capture", SessionCapture::State::running, 1},
        {"a viewer gone silent after its capture failed", SessionCapture::State::failed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerDevice silent;
        silent.id = std::string("VIEWER-SILENT-") + std::to_string(&c - cases);
        auto viewer = pairAndAuthenticate(silent, silent.hello());
        run(last());
        frame(last(), true);
        last().life.state = c.state;
        diagnosticEvents.clear();
        loop.advance(15);
        ASSERT_TRUE(viewer->ended());
        EXPECT_EQ(session()->closeReason(), CaseControlEnd::heartbeatTimeout);
        auto beat = std::find_if(diagnosticEvents.rbegin(), diagnosticEvents.rend(),
                                 [](const auto& e) { return e.kind == "heartbeat"; });
        ASSERT_NE(beat, diagnosticEvents.rend());
        EXPECT_GT(beat->a, 10000) << "the silence in milliseconds";
        EXPECT_EQ(beat->b, c.fresh);
        captures.clear();
    }
}

// The session's usage period runs from the first key frame it sends to its end; a session that
// never streamed reports a failed start instead, and only when the viewer's side ended it.
TEST_F(StreamingTest, UsageRunsFromTheFirstKeyFrameToTheEndAndASessionThatNeverStreamedFailedToStart) {
    std::vector<std::string> usage;
    UsageTelemetry::shared().setRecorder([&](const std::string& what, const std::string&) { usage.push_back(what); });
    struct Uninstall {
        ~Uninstall() { UsageTelemetry::shared().setRecorder(nullptr); }
    } uninstall;
    const auto count = [&](const char* what) { return std::count(usage.begin(), usage.end(), what); };

    auto viewer = authenticate();
    run(last());
    frame(last(), false);
    EXPECT_EQ(count("activity.host"), 0) << "a delta frame is never sent first";
    frame(last(), true);
    frame(last(), true);
    EXPECT_EQ(count("activity.host"), 1);
    EXPECT_EQ(count("milestone.firstFrame"), 1);
    EXPECT_EQ(count("end"), 0);
    endSession();
    EXPECT_EQ(count("end"), 1);
    EXPECT_EQ(count("failure.host"), 0);

    struct Case {
        const char* name;
        bool endedByHost;
        int failures;
    };
    const Case cases[] = {
        {"the viewer went silent before the first picture", false, 1},
        {"the host ended it before the first picture", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usage.clear();
        ViewerDevice other;
        other.id = std::string("VIEWER-NEVER-STREAMED-") + std::to_string(&c - cases);
        auto silent = pairAndAuthenticate(other, other.hello());
        run(last());
        if (c.endedByHost) server->session()->close(true);
        loop.advance(15);
        ASSERT_TRUE(silent->ended());
        EXPECT_EQ(count("failure.host"), c.failures);
        EXPECT_EQ(count("activity.host"), 0);
        EXPECT_EQ(count("end"), 0) << "no usage period began";
        captures.clear();
    }
}

TEST_F(StreamingTest, TheStreamingActivityTakesTheFormOfThePhysicalOutputs) {
    using Form = StreamingActivityForm;
    auto viewer = authenticate(std::nullopt, {"viewerExit1", "machp"});
    run(last());
    EXPECT_EQ(activityForms, (std::vector<Form>{Form::outputsOn}));
    session()->physicalCurtainChanged(PhysicalCurtainStatus::off, true);
    loop.runReady();
    EXPECT_EQ(activityForms, (std::vector<Form>{Form::outputsOn, Form::outputsOff}));
    EXPECT_EQ(activitiesHeld, 1) << "the outputs-on activity ended";

    // A capture restart with the outputs off keeps the activity it holds.
    session()->scheduleScreenResync(0.05, true);
    loop.advance(0.1);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_EQ(activityForms.size(), 2u);

    session()->physicalCurtainChanged(PhysicalCurtainStatus::off, false);
    loop.runReady();
    EXPECT_EQ(activityForms.back(), Form::outputsOn);
    EXPECT_EQ(activitiesHeld, 1);
    session()->close(false);
    loop.runReady();
    EXPECT_EQ(activitiesHeld, 0);
}

TEST_F(StreamingTest, HostLoadAndHeatStepTheFrameRateDown) {
    // Three samples of one kind of load after the baseline sample; the viewer keeps up throughout.
    struct Case {
        const char* name;
        double encodeMs;
        double cpuBusy;  // share of all processors
        int thermal;     // 2 = serious
        int sourceFPS;
        int expectedFPS;  // 0: no change
        int longEdge = 1920;
    };
    // Encoder-bound pictures are too slow for the latency budget at any rate, and a picture that can
    // be halved is: these two ask for one too small to halve.
    const Case cases[] = {
        {"encoder-bound on a busy CPU follows the source rate", 75, 0.95, 0, 40, 30, 960},
        {"encoder-bound on a hot machine follows the source rate", 75, 0.1, 2, 40, 30, 960},
        {"heat alone steps one rate down", 10, 0.1, 2, 58, 45},
        {"a busy CPU with moderate encodes steps one rate down", 30, 0.95, 0, 58, 45},
        {"a busy CPU with fast encodes is left alone", 10, 0.95, 0, 58, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        thermalState = c.thermal;
        auto viewer = streamingViewer("VIEWER-LOAD-" + std::to_string(&c - cases), 60, c.longEdge);
        for (int second = 0; second < 5; ++second) loadedSecond(*viewer, c.sourceFPS, c.encodeMs, c.cpuBusy);
        if (c.expectedFPS == 0) {
            EXPECT_TRUE(last().updates.empty());
        } else {
            ASSERT_EQ(last().updates.size(), 1u);
            EXPECT_EQ(last().updates[0].fps, c.expectedFPS);
            EXPECT_TRUE(last().updates[0].frameRateOnly);
        }
        endSession();
        thermalState = 0;
    }
}
