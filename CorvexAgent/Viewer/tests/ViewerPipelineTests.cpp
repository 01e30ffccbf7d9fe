#include "CorvexAgent/Viewer/ViewerAudioPipeline.h"
#include "CorvexAgent/Viewer/ViewerVideoPipeline.h"

#include <gtest/gtest.h>

namespace {

// Scripted decoder: each decode answers the next queued result (picture when the queue is empty).
struct Script {
    std::vector<VideoDecoder::Result> results;
    int flushes = 0;
    int decodes = 0;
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
        return r;
    }
    void flush() override { ++s_->flushes; }

private:
    Script* s_;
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
    ViewerVideoPipeline pipeline{[this](const VideoConfig&) { return std::make_unique<ScriptedDecoder>(&script); },
                                 [this] { return now; }};
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    int firstFrames = 0, keyframeRequests = 0, decodeFailures = 0;

    VideoFixture() {
        pipeline.setSurface(sink);
        pipeline.onFirstFrame = [this] { ++firstFrames; };
        pipeline.onNeedsKeyframe = [this] { ++keyframeRequests; };
        pipeline.onDecodeFailed = [this] { ++decodeFailures; };
    }
    static VideoConfig config() { return {Bytes{1}, Bytes{2}, Bytes{3}, 64, 64}; }
    void frame(bool key) { pipeline.enqueue(VideoFramePacket{now, key, Bytes(100, 1)}); }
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
    EXPECT_EQ(f.sink->cleared, 0);
    f.frame(true);  // no decoder after a reset
    EXPECT_EQ(f.script.decodes, 3);
    f.pipeline.configure(f.config());
    f.frame(true);
    EXPECT_EQ(f.firstFrames, 2);  // the first key frame after a reset
    f.pipeline.reset(false);
    EXPECT_EQ(f.sink->cleared, 1);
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
    FakeOutput(int* q, int* w, bool* s) : queued(q), written(w), stopped(s) {}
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
