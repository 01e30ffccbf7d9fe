// The CaptureEngine behind a host session's capture attempt.

#include "CorvexAgent/Host/SessionCapture.h"

#include "CorvexAgent/Capture/CaptureEngine.h"

namespace {

class EngineCapture final : public SessionCapture {
public:
    EngineCapture(std::shared_ptr<CaptureEngine> engine, PreparedContent prepared)
        : engine_(std::move(engine)), prepared_(std::move(prepared)) {}
    ~EngineCapture() override { engine_->endCapture(false); }

    void start(std::function<void(bool)> completion) override {
        std::optional<ShareableContent> content;
        if (prepared_) content = *prepared_;
        engine_->start(std::move(content), std::move(completion));
    }
    void contentWithSettledBacking(std::function<void(PreparedContent)> completion) override {
        engine_->contentWithSettledBacking([completion = std::move(completion)](std::optional<ShareableContent> content) {
            completion(content ? std::make_shared<const ShareableContent>(std::move(*content)) : nullptr);
        });
    }
    bool endCapture(bool failed) override { return engine_->endCapture(failed); }
    void requestKeyframe() override { engine_->requestKeyframe(); }
    void updateBitrate(EncoderBitrate bitrate, std::function<void(bool)> completion) override {
        engine_->updateBitrate(bitrate, std::move(completion));
    }
    void updateFrameRate(int fps, int maxLongEdge, std::function<void(bool)> completion) override {
        engine_->updateFrameRate(fps, maxLongEdge, std::move(completion));
    }
    void updateQuality(int fps, EncoderBitrate bitrate, int maxLongEdge, std::function<void(bool)> completion) override {
        // The rebuild runs on the engine's video queue, where the stream lives.
        auto engine = engine_;
        engine->videoQueue()->async([engine, fps, bitrate, maxLongEdge, completion = std::move(completion)]() mutable {
            engine->updateQuality(fps, bitrate, maxLongEdge, std::move(completion));
        });
    }
    Lifecycle lifecycle() const override {
        const auto l = engine_->lifecycle();
        Lifecycle out;
        out.lastOutputAt = l.lastOutputAt;
        switch (l.state) {
        case CaptureLifecycle::State::starting: out.state = State::starting; break;
        case CaptureLifecycle::State::running: out.state = State::running; break;
        case CaptureLifecycle::State::failed: out.state = State::failed; break;
        case CaptureLifecycle::State::stopped: out.state = State::stopped; break;
        }
        return out;
    }
    std::optional<CaptureGeometry> activeGeometry() const override {
        auto geometry = engine_->activeGeometry();
        if (!geometry) return std::nullopt;
        return captureGeometryFrom(*geometry);
    }
    bool chroma444() const override { return engine_->chroma444(); }
    std::optional<AudioCodecKind> audioCodec() const override { return engine_->audioCodec(); }
    std::shared_ptr<VideoEncoder::PerformanceCounters> performanceCounters() const override {
        auto encoder = engine_->encoder();
        return encoder ? encoder->performanceCounters() : nullptr;
    }

private:
    std::shared_ptr<CaptureEngine> engine_;
    PreparedContent prepared_;
};

}  // namespace

CaptureGeometry captureGeometryFrom(const DisplayTarget::Geometry& geometry) {
    CaptureGeometry g;
    g.id = geometry.id;
    g.width = geometry.points.width;
    g.height = geometry.points.height;
    if (geometry.pixels) {
        g.pixelWidth = int64_t(geometry.pixels->width);
        g.pixelHeight = int64_t(geometry.pixels->height);
    }
    g.rootX = geometry.rootX;
    g.rootY = geometry.rootY;
    return g;
}

SessionCapturePtr makeEngineCapture(const SessionCaptureSettings& settings, SessionCaptureCallbacks callbacks) {
    CaptureEngine::Settings engineSettings;
    engineSettings.displayID = settings.displayID;
    engineSettings.fps = settings.fps;
    engineSettings.bitrate = settings.bitrate;
    engineSettings.maxLongEdge = settings.maxLongEdge;
    engineSettings.measurePerformance = settings.measurePerformance;
    engineSettings.chroma444 = settings.chroma444;
    engineSettings.audioCodec = settings.audioCodec;
    CaptureEngine::Callbacks engineCallbacks;
    engineCallbacks.onFailure = [onFailure = std::move(callbacks.onFailure)](const CaptureFailure& failure) {
        if (!onFailure) return;
        if (const auto* start = std::get_if<CaptureStartError>(&failure)) {
            onFailure(*start == CaptureStartError::noDisplay ? SessionCaptureStartError::noDisplay
                                                             : SessionCaptureStartError::targetNotReady);
        } else if (const auto* encoder = std::get_if<EncoderError>(&failure)) {
            onFailure(*encoder);
        } else {
            onFailure(std::get<CaptureStreamError>(failure));
        }
    };
    engineCallbacks.onConfig = std::move(callbacks.onConfig);
    engineCallbacks.onFrame = std::move(callbacks.onFrame);
    engineCallbacks.onAudioConfig = std::move(callbacks.onAudioConfig);
    engineCallbacks.onAudioPacket = std::move(callbacks.onAudioPacket);
    auto engine = CaptureEngine::make(engineSettings, std::move(engineCallbacks), DispatchQueue::create("corvex.capture"),
                                      DispatchQueue::create("corvex.capture.audio"),
                                      DispatchQueue::create("corvex.capture.prepare"));
    return std::make_shared<EngineCapture>(std::move(engine), settings.preparedContent);
}

PreparedContent engineContentForVirtualDisplay(uint32_t id) {
    auto content = CaptureEngine::contentForVirtualDisplay(id);
    return content ? std::make_shared<const ShareableContent>(std::move(*content)) : nullptr;
}
