#include "CorvexAgent/Viewer/ViewerAudioPipeline.h"
#include "CorvexAgent/Viewer/ViewerVideoPipeline.h"
#include "Platform/Fake/CountedMemory.h"
#include "Platform/Fake/ManualLoop.h"
#include "Platform/Media/tests/FlatStream.h"

#include <gtest/gtest.h>

namespace {

// Scripted decoder: each decode answers the next queued result (picture when the queue is empty).
struct Script {
    std::vector<VideoDecoder::Result> results;
    int flushes = 0;
    int decodes = 0;
    std::optional<PictureRefusal> refusal;    // the decoder's: set from the start, or by a refused result
    PictureRefusal refusesWith = PictureRefusal::tooLarge;
};

class ScriptedDecoder final : public VideoDecoder {
public:
    explicit ScriptedDecoder(Script* s) : s_(s) {}
    std::optional<std::string> chromaLabel() const override { return "4:4:4"; }
    Result decode(const Bytes&, double, DecodedPicturePtr* out) override {
        ++s_->decodes;
        Result r = Result::picture;
        if (!s_->results.empty()) {
            r = s_->results.front();
            s_->results.erase(s_->results.begin());
        }
        if (r == Result::picture) *out = nullptr;
        if (r == Result::refused) s_->refusal = s_->refusesWith;
        return r;
    }
    void flush() override { ++s_->flushes; }
    std::optional<PictureRefusal> refusal() const override { return s_->refusal; }

private:
    Script* s_;
};

// A decoder that only describes itself.
class DescribedDecoder final : public VideoDecoder {
public:
    DescribedDecoder(bool hardware, std::string chroma) : hardware_(hardware), chroma_(std::move(chroma)) {}
    std::optional<std::string> chromaLabel() const override { return chroma_; }
    Result decode(const Bytes&, double, DecodedPicturePtr*) override { return Result::noPicture; }
    void flush() override {}
    bool isHardwareAccelerated() const override { return hardware_; }

private:
    bool hardware_;
    std::string chroma_;
};

class Sink final : public VideoSurface {
public:
    void show(DecodedPicturePtr) override { ++shown; }
    void clear() override { ++cleared; }
    int shown = 0, cleared = 0;
};

struct VideoFixture {
    Script script;
    double now = 10;
    ManualLoop loop;
    ViewerVideoPipeline pipeline{{[this](const VideoConfig&) { return std::make_unique<ScriptedDecoder>(&script); }, {}},
                                 loop.makeQueue("orvane.viewer.decode"), [this] { return now; }};
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    int firstFrames = 0, keyframeRequests = 0, decodeFailures = 0;
    std::vector<PictureRefusal> refusals;

    VideoFixture() {
        pipeline.setSurface(sink);
        pipeline.onFirstFrame = [this] { ++firstFrames; };
        pipeline.onNeedsKeyframe = [this] { ++keyframeRequests; };
        pipeline.onDecodeFailed = [this] { ++decodeFailures; };
        pipeline.onPictureRefused = [this](PictureRefusal r) { refusals.push_back(r); };
    }
    static VideoConfig config() { return {Bytes{1}, Bytes{2}, Bytes{3}, 64, 64}; }
    // One frame, decoded before the next one arrives.
    void frame(bool key) {
        pipeline.enqueue(VideoFramePacket{now, key, Bytes(100, 1)});
        loop.runReady();
    }
};

}  // namespace

TEST(ViewerVideoPipelineTest, WaitsForAKeyFrameAndThrottlesRequests) {
    VideoFixture f;
    f.frame(true);  // before any configuration: dropped
    EXPECT_EQ(f.script.decodes, 0);
    EXPECT_EQ(f.pipeline.configure(VideoConfig{Bytes{1}, Bytes{2}, Bytes{}, 64, 64}), std::nullopt);
    f.frame(true);  // no pps: still no decoder
    EXPECT_EQ(f.script.decodes, 0);

    EXPECT_EQ(f.pipeline.configure(f.config()), "4:4:4");
    EXPECT_EQ(f.keyframeRequests, 1);
    f.now += 0.5;
    f.frame(false);
    f.frame(false);
    EXPECT_EQ(f.keyframeRequests, 1);  // within a second of the last request
    f.now += 0.6;
    f.frame(false);
    EXPECT_EQ(f.keyframeRequests, 2);
    EXPECT_EQ(f.script.decodes, 0);
    f.frame(true);
    f.frame(false);
    EXPECT_EQ(f.script.decodes, 2);
    EXPECT_EQ(f.firstFrames, 1);
    EXPECT_EQ(f.sink->shown, 2);

    // A new stream waits for its key frame again but is not a new first frame.
    f.pipeline.configure(f.config());
    f.frame(true);
    EXPECT_EQ(f.firstFrames, 1);
    const auto counters = f.pipeline.takeCounters();
    EXPECT_EQ(counters.frames, 3);
    EXPECT_EQ(counters.bytes, 300);
    EXPECT_EQ(f.pipeline.takeCounters().frames, 0);

    f.pipeline.reset(true);
    f.loop.runReady();
    EXPECT_EQ(f.sink->cleared, 0);
    f.frame(true);  // no decoder after a reset
    EXPECT_EQ(f.script.decodes, 3);
    f.pipeline.configure(f.config());
    f.frame(true);
    EXPECT_EQ(f.firstFrames, 2);  // the first key frame after a reset
    f.pipeline.reset(false);
    f.loop.runReady();
    EXPECT_EQ(f.sink->cleared, 1);
}

TEST(ViewerVideoPipelineTest, AKeyFrameAheadOfItsConfigurationIsDecodedOnceTheConfigurationComes) {
    // A reconnect: the first key frame came over the media connection before the configuration on the
    // control connection.
    VideoFixture f;
    f.pipeline.reset(true);
    f.frame(false);
    f.frame(true);
    EXPECT_EQ(f.script.decodes, 0);
    f.pipeline.configure(VideoFixture::config());
    f.loop.runReady();
    EXPECT_EQ(f.script.decodes, 1) << "the kept key frame, without waiting for another";
    EXPECT_EQ(f.firstFrames, 1);
    f.frame(false);
    EXPECT_EQ(f.script.decodes, 2) << "deltas follow it at once";

    // Once a configuration came, frames without a decoder are not kept for a later one.
    f.pipeline.configure(VideoConfig{});
    f.frame(true);
    f.pipeline.configure(VideoFixture::config());
    f.loop.runReady();
    EXPECT_EQ(f.script.decodes, 2);
    // A reset forgets a kept key frame.
    f.pipeline.reset(true);
    f.frame(true);
    f.pipeline.reset(true);
    f.pipeline.configure(VideoFixture::config());
    f.loop.runReady();
    EXPECT_EQ(f.script.decodes, 2);
}

TEST(ViewerVideoPipelineTest, FramesWaitingWhenTheDecoderFallsBehindAreFlushedAndCounted) {
    VideoFixture f;
    f.pipeline.configure(f.config());
    f.loop.runReady();
    f.now += 2;
    const int requests = f.keyframeRequests;
    // Nothing is decoded while the frames arrive: the decoder is busy.
    for (int i = 0; i < ViewerVideoPipeline::maxWaitingFrames; ++i) f.pipeline.enqueue(VideoFramePacket{f.now, i == 0, Bytes(10, 1)});
    f.pipeline.enqueue(VideoFramePacket{f.now, false, Bytes(10, 1)});  // finds the decoder full
    f.pipeline.enqueue(VideoFramePacket{f.now, false, Bytes(10, 1)});  // waits for a key frame
    f.loop.runReady();
    EXPECT_EQ(f.script.decodes, 0);  // what waited was dropped, not shown late
    EXPECT_EQ(f.keyframeRequests, requests + 1);
    const auto counters = f.pipeline.takeCounters();
    EXPECT_EQ(counters.flushes, 1);
    EXPECT_EQ(counters.frames, ViewerVideoPipeline::maxWaitingFrames);

    // A key frame that finds the decoder full flushes it too, and is decoded from a clean start.
    for (int i = 0; i <= ViewerVideoPipeline::maxWaitingFrames; ++i) f.pipeline.enqueue(VideoFramePacket{f.now, true, Bytes(10, 1)});
    const int flushesBefore = f.script.flushes;
    f.loop.runReady();
    EXPECT_EQ(f.script.decodes, 1);
    EXPECT_EQ(f.script.flushes, flushesBefore + 1);
    EXPECT_EQ(f.sink->shown, 1);
    EXPECT_EQ(f.pipeline.takeCounters().flushes, 1);
}

TEST(ViewerVideoPipelineTest, The444WishFollowsTheDecoderTheSessionUses) {
    struct Case {
        const char* name;
        bool opens;
        bool hardware;
        const char* chroma;
        bool wish;
    } cases[] = {
        {"software decoder that takes 4:4:4", true, false, "4:4:4", false},
        {"hardware decoder that takes 4:4:4", true, true, "4:4:4", true},
        {"hardware decoder that refuses the stream", false, true, "4:4:4", false},
        {"hardware decoder that reads it as 4:2:0", true, true, "4:2:0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<VideoConfig> asked;
        auto decoders = [&](const VideoConfig& config) -> std::unique_ptr<VideoDecoder> {
            asked = config;
            if (!c.opens) return nullptr;
            return std::make_unique<DescribedDecoder>(c.hardware, c.chroma);
        };
        EXPECT_EQ(ViewerVideoPipeline::decodes444InHardware(decoders), c.wish);
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->width, 3840);
    }
    // The program decodes with FFmpeg, in software: it opens the 4:4:4 stream, but that is no reason to
    // ask hosts for 4:4:4 by default.
    std::optional<std::string> opened;
    auto ffmpeg = [&](const VideoConfig& config) {
        auto decoder = ViewerVideoPipeline::hevcDecoders().make(config);
        if (decoder) opened = decoder->chromaLabel();
        return decoder;
    };
    EXPECT_FALSE(ViewerVideoPipeline::decodes444InHardware(ffmpeg));
    EXPECT_EQ(opened, "4:4:4");
    EXPECT_FALSE(ViewerVideoPipeline::hardwareDecodes444());
}

// A reconnect makes a new decoder for the same stream: it decodes into the memory the last one used
// (kept by the session's decoder factory) instead of making a stream's worth of pictures again. The
// session's end gives all of it back at once (not when the session object goes, or the next starts).
TEST(ViewerVideoPipelineTest, AStreamMadeAgainAfterAReconnectDecodesIntoTheSameMemoryUntilTheEnd) {
    const FlatStream::Stream stream = FlatStream::encode(false, 4, 320, 180);
    ASSERT_EQ(stream.parameterSets.size(), 3u);
    CountedMemory memory;
    ManualLoop loop;
    ViewerVideoPipeline pipeline(ViewerVideoPipeline::hevcDecoders(memory.allocator()),
                                 loop.makeQueue("orvane.viewer.decode"), [] { return 10.0; });
    auto sink = std::make_shared<Sink>();
    pipeline.setSurface(sink);
    const VideoConfig config{stream.parameterSets[0], stream.parameterSets[1], stream.parameterSets[2], 320, 180};
    int made = 0;
    for (int connection = 0; connection < 3; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection + 1));
        ASSERT_EQ(pipeline.configure(config), "4:2:0");
        for (const auto& sample : stream.samples) {
            pipeline.enqueue(VideoFramePacket{sample.pts, !sample.notSync, sample.data});
            loop.runReady();
        }
        EXPECT_EQ(sink->shown, 4 * (connection + 1));
        if (connection == 0) made = memory.made();
        pipeline.reset(true);  // the link went; the session reconnects
        loop.runReady();
        EXPECT_GT(memory.alive(), 0);
    }
    EXPECT_GT(made, 0);
    EXPECT_EQ(memory.made(), made);
    pipeline.end(true);
    loop.runReady();
    EXPECT_EQ(memory.alive(), 0);
}

// A stream the decoder refuses, at its configuration or by a set in a frame: the surface is blanked,
// the session told once, nothing more is decoded, counted or asked for, and a stream the decoder takes
// afterwards is shown and announced as the first picture again.
TEST(ViewerVideoPipelineTest, ARefusedStreamBlanksTheSurfaceIsToldOnceAndDecodesNothing) {
    for (bool inFrame : {false, true}) {
        SCOPED_TRACE(inFrame ? "refused by a frame" : "refused at its configuration");
        VideoFixture f;
        f.pipeline.configure(f.config());
        f.frame(true);
        f.frame(false);
        EXPECT_EQ(f.sink->shown, 2);
        EXPECT_EQ(f.firstFrames, 1);
        (void)f.pipeline.takeCounters();
        const int cleared = f.sink->cleared, requests = f.keyframeRequests;

        f.now += 2;
        if (inFrame) {
            f.script.results = {VideoDecoder::Result::refused};
            f.script.refusesWith = PictureRefusal::unsupportedFormat;
            f.pipeline.configure(f.config());
            f.frame(true);
            f.pipeline.poll();  // the stats tick: told before the host's next frame
            EXPECT_EQ(f.refusals.size(), 1u);
        } else {
            f.script.refusal = PictureRefusal::unsupportedFormat;
            EXPECT_EQ(f.pipeline.configure(f.config()), std::nullopt);
            f.loop.runReady();
        }
        const int decodes = f.script.decodes;
        f.now += 2;
        for (int i = 0; i < 3; ++i) f.frame(i == 0);
        EXPECT_EQ(f.refusals, std::vector<PictureRefusal>{PictureRefusal::unsupportedFormat});
        EXPECT_EQ(f.sink->cleared, cleared + 1);
        EXPECT_EQ(f.sink->shown, 2);
        EXPECT_EQ(f.script.decodes, decodes);
        EXPECT_EQ(f.keyframeRequests, requests + (inFrame ? 1 : 0));  // only the refused stream's configure
        EXPECT_EQ(f.pipeline.takeCounters().frames, 0);
        EXPECT_EQ(f.decodeFailures, 0);

        f.script.refusal.reset();
        f.pipeline.configure(f.config());
        f.frame(true);
        EXPECT_EQ(f.sink->shown, 3);
        EXPECT_EQ(f.firstFrames, 2);
        EXPECT_EQ(f.refusals.size(), 1u);
    }
}

TEST(ViewerVideoPipelineTest, ThirdFailureInARowIsReportedOnce) {
    VideoFixture f;
    f.pipeline.configure(f.config());
    using R = VideoDecoder::Result;
    f.script.results = {R::failed, R::failed, R::failed, R::failed, R::failed};
    for (int i = 0; i < 6; ++i) {
        f.now += 2;  // every failure waits for a key frame; give it one
        f.frame(true);
    }
    EXPECT_EQ(f.decodeFailures, 1);
    EXPECT_GE(f.script.flushes, 4);

    // A picture resets the run but not the report: later failures stay quiet until configure.
    f.script.results = {R::picture, R::failed, R::failed, R::failed, R::failed};
    for (int i = 0; i < 6; ++i) f.frame(true);
    EXPECT_EQ(f.decodeFailures, 1);
    f.pipeline.configure(f.config());
    f.script.results = {R::failed, R::failed, R::failed};
    for (int i = 0; i < 4; ++i) f.frame(true);
    EXPECT_EQ(f.decodeFailures, 2);
}

TEST(ViewerVideoPipelineTest, NoSurfaceDropsEverything) {
    VideoFixture f;
    f.pipeline.configure(f.config());
    f.sink.reset();
    f.frame(true);
    EXPECT_EQ(f.script.decodes, 0);
    EXPECT_EQ(f.firstFrames, 0);
}

namespace {

struct FakeOutput final : AudioOutput {
    int* queued;
    int* written;
    bool* stopped;
    AudioOutput::State* shownState = nullptr;
    FakeOutput(int* q, int* w, bool* s, AudioOutput::State* st = nullptr) : queued(q), written(w), stopped(s), shownState(st) {}
    State state() const override { return shownState ? *shownState : State::playing; }
    bool write(const float*, int frames) override {
        *written += frames;
        return true;
    }
    int queuedFrames() const override { return *queued; }
    void stop() override { *stopped = true; }
};

struct FakeAudioDecoder final : AudioPacketDecoder {
    int decode(const Bytes& packet, std::vector<float>* pcm) override {
        pcm->assign(960 * 2, 0.1f);
        return packet.empty() ? 0 : 960;
    }
};

}  // namespace

TEST(ViewerAudioPipelineTest, KnownCodecsPlayWithinAQuarterSecond) {
    int queued = 0, written = 0, decoders = 0;
    bool stopped = false;
    std::optional<Bytes> cookieSeen;
    ViewerAudioPipeline::Backends backends;
    backends.decoders = [&](AudioCodecFormat, const std::optional<Bytes>& cookie) {
        ++decoders;
        cookieSeen = cookie;
        return std::make_unique<FakeAudioDecoder>();
    };
    backends.outputs = [&](int rate, int channels) {
        EXPECT_EQ(rate, 48000);  // whatever the configuration states
        EXPECT_EQ(channels, 2);
        return std::make_unique<FakeOutput>(&queued, &written, &stopped);
    };
    ViewerAudioPipeline pipeline(backends);
    pipeline.configure(AudioConfig{"mp3", 48000, 2, std::nullopt});
    EXPECT_FALSE(pipeline.isPlaying());
    pipeline.enqueue(AudioFramePacket{0, Bytes{1}});
    EXPECT_EQ(written, 0);

    pipeline.configure(AudioConfig{"aac-lc", 44100, 1, Bytes{0x11, 0x90}});
    EXPECT_TRUE(pipeline.isPlaying());
    EXPECT_EQ(cookieSeen, (Bytes{0x11, 0x90}));
    pipeline.enqueue(AudioFramePacket{0, Bytes{}});
    EXPECT_EQ(written, 0);
    queued = 12000;
    pipeline.enqueue(AudioFramePacket{0, Bytes{1}});
    EXPECT_EQ(written, 960);
    queued = 12001;
    pipeline.enqueue(AudioFramePacket{0, Bytes{1}});
    EXPECT_EQ(written, 960);

    pipeline.stop();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(pipeline.isPlaying());
}

TEST(ViewerAudioPipelineTest, PacketsWaitForTheSoundServerAndAMissingOneEndsTheSound) {
    int queued = 0, written = 0, decodes = 0;
    bool stopped = false;
    auto state = AudioOutput::State::connecting;
    ViewerAudioPipeline::Backends backends;
    backends.decoders = [&](AudioCodecFormat, const std::optional<Bytes>&) {
        struct Counting final : AudioPacketDecoder {
            int* count;
            explicit Counting(int* c) : count(c) {}
            int decode(const Bytes&, std::vector<float>* pcm) override {
                ++*count;
                pcm->assign(960 * 2, 0.1f);
                return 960;
            }
        };
        return std::make_unique<Counting>(&decodes);
    };
    backends.outputs = [&](int, int) { return std::make_unique<FakeOutput>(&queued, &written, &stopped, &state); };
    ViewerAudioPipeline pipeline(backends);
    pipeline.configure(AudioConfig{"opus", 48000, 2, std::nullopt});
    pipeline.enqueue(AudioFramePacket{0, Bytes{1}});  // still connecting: not even decoded
    EXPECT_EQ(decodes, 0);
    state = AudioOutput::State::playing;
    pipeline.enqueue(AudioFramePacket{0, Bytes{1}});
    EXPECT_EQ(written, 960);

    state = AudioOutput::State::failed;  // the server went away or never answered
    pipeline.enqueue(AudioFramePacket{0, Bytes{1}});
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(pipeline.isPlaying());
    EXPECT_EQ(decodes, 1);
}
