#include "CorvexAgent/Capture/VideoEncoder.h"

#include "CorvexKit/VideoFramePacket.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

constexpr uint32_t kHvc1 = 0x68766331;  // 'hvc1'

int roundedKbps(double mbps) { return static_cast<int>(std::round(mbps * 1000.0)); }
int64_t bitsPerSecond(double mbps) { return static_cast<int64_t>(mbps * 1'000'000.0); }

}  // namespace

VideoEncoder::PerformanceCounters::PerformanceCounters()
    : serial([] {
          static std::atomic<uint64_t> next{1};
          return next.fetch_add(1, std::memory_order_relaxed);
      }()) {}

VideoEncoder::PerformanceCounters::Drained VideoEncoder::PerformanceCounters::drain() {
    std::lock_guard<std::mutex> guard(lock);
    Drained result;
    result.sourceFrames = sourceFrames;
    if (completedFrames >= 1) result.meanEncodeMs = encodeMsTotal / completedFrames;
    if (!encodeTimesMs.empty()) {
        // The nearest rank: with fewer than 20 pictures, the slowest.
        const size_t rank = size_t(std::ceil(0.95 * double(encodeTimesMs.size()))) - 1;
        std::nth_element(encodeTimesMs.begin(), encodeTimesMs.begin() + std::ptrdiff_t(rank), encodeTimesMs.end());
        result.slowEncodeMs = encodeTimesMs[rank];
    }
    sourceFrames = 0;
    completedFrames = 0;
    encodeMsTotal = 0;
    encodeTimesMs.clear();
    return result;
}

void VideoEncoder::PerformanceCounters::noteEncoded(double ms) {
    std::lock_guard<std::mutex> guard(lock);
    ++completedFrames;
    encodeMsTotal += ms;
    if (encodeTimesMs.size() < keptTimes) encodeTimesMs.push_back(float(ms));
}

void VideoEncoder::PerformanceCounters::noteFormat(const HevcFormatDescription& format) {
    std::lock_guard<std::mutex> guard(lock);
    observed.width = format.width > 0 ? format.width : -1;
    observed.height = format.height > 0 ? format.height : -1;
    observed.codec = format.codecType == kHvc1 ? 2 : -1;
    observed.chroma = -1;
    const Bytes& record = format.hvcC;
    if (record.size() >= 23 && record[0] == 1) {
        const int chromaFormat = record[16] & 3;
        if (chromaFormat == 1) observed.chroma = 420;
        if (chromaFormat == 3) observed.chroma = 444;
    }
}

VideoEncoder::PerformanceCounters::Output VideoEncoder::PerformanceCounters::observedOutput() const {
    std::lock_guard<std::mutex> guard(lock);
    return observed;
}

std::variant<std::shared_ptr<VideoEncoder>, EncoderError> VideoEncoder::create(
    int width, int height, int fps, EncoderBitrate bitrate, bool chroma444, bool measurePerformance,
    ConfigHandler onConfig, FrameHandler onFrame, const HevcSessionFactory& sessionFactory,
    std::function<double()> clock) {
    std::shared_ptr<VideoEncoder> encoder(new VideoEncoder());
    encoder->weakSelf_ = encoder;
    encoder->onConfig_ = std::move(onConfig);
    encoder->onFrame_ = std::move(onFrame);
    encoder->width_ = width;
    encoder->height_ = height;
    encoder->bitrate_ = bitrate;
    encoder->clock_ = std::move(clock);
    if (measurePerformance) encoder->counters_ = std::make_shared<PerformanceCounters>();
    if (auto error = makeSession(*encoder, fps, sessionFactory, chroma444)) return *error;
    return encoder;
}

std::optional<EncoderError> VideoEncoder::makeSession(VideoEncoder& e, int fps, const HevcSessionFactory& factory,
                                                      bool chroma444) {
    // 4:2:0 asks for low-latency rate control first and falls back to a plain session; 4:4:4 has
    // only the plain one.
    const std::vector<bool> attempts = chroma444 ? std::vector<bool>{false} : std::vector<bool>{true, false};
    int32_t lastStatus = 0;
    for (const bool lowLatency : attempts) {
        HevcSessionSpec spec;
        spec.width = e.width_;
        spec.height = e.height_;
        spec.lowLatencyRateControl = lowLatency;
        int32_t status = 0;
        std::unique_ptr<HevcCompressionSession> session = factory ? factory(spec, &status) : nullptr;
        if (!session) {
            lastStatus = status;  // 0 when the backend made nothing without saying why
            continue;
        }
        if (chroma444) {
            if (!session->setProfile(HevcProfile::main444)) {
                session->invalidate();
                return EncoderError::chroma444Unsupported();
            }
        } else {
            (void)session->setProfile(HevcProfile::main);
        }
        (void)session->setMaxKeyFrameInterval(fps * 8, 8.0);
        (void)session->setExpectedFrameRate(fps);
        const bool averageAccepted = session->setAverageBitRate(bitsPerSecond(e.bitrate_.averageMbps));
        if (averageAccepted && e.counters_) {
            std::lock_guard<std::mutex> guard(e.counters_->lock);
            e.counters_->observed.targetKbps = roundedKbps(e.bitrate_.averageMbps);
        }
        const bool limitsAccepted = session->setDataRateLimit(e.bitrate_.peakBytesPerSecond(), 1.0);
        if (!limitsAccepted && lowLatency) {
            session->invalidate();
            continue;
        }
        const int32_t prepared = session->prepare();
        if (prepared != 0) {
            session->invalidate();
            return chroma444 ? EncoderError::chroma444Unsupported() : EncoderError::createFailed(prepared);
        }
        e.session_ = std::move(session);
        return std::nullopt;
    }
    return chroma444 ? EncoderError::chroma444Unsupported() : EncoderError::createFailed(lastStatus);
}

void VideoEncoder::encode(const PixelBufferPtr& pixelBuffer, double pts, bool isSourceFrame) {
    if (!session_ || !pixelBuffer) return;
    // Images of another size (the old size just after a quality change, or vice versa) are dropped.
    if (pixelBuffer->width != width_ || pixelBuffer->height != height_) return;
    if (boosted_) {
        boosted_ = false;
        (void)session_->setAverageBitRate(bitsPerSecond(bitrate_.averageMbps));
    }
    const bool force = forceKeyframe;
    forceKeyframe = false;
    std::optional<double> startedAt;
    if (isSourceFrame && counters_) {
        {
            std::lock_guard<std::mutex> guard(counters_->lock);
            ++counters_->sourceFrames;
        }
        startedAt = clock_ ? clock_() : 0.0;
    }
    std::weak_ptr<VideoEncoder> weak = weakSelf_;
    (void)session_->encode(pixelBuffer, pts, force,
                           [weak, startedAt](int32_t status, const HevcEncodedSample* sample) {
                               if (auto self = weak.lock()) self->handleOutput(status, sample, startedAt);
                           });
}

void VideoEncoder::handleOutput(int32_t status, const HevcEncodedSample* sample, std::optional<double> startedAt) {
    // Failures and dropped pictures are silent: the idle re-send and the session's key-frame
    // recovery make up for them.
    if (status != 0 || !sample) return;
    if (startedAt && counters_) {
        const double now = clock_ ? clock_() : 0.0;
        counters_->noteEncoded((now - *startedAt) * 1000.0);
    }
    const bool isKeyframe = !sample->notSync;
    if (isKeyframe && sample->format) sendParameterSetsIfChanged(*sample->format);
    if (sample->data.empty()) return;
    if (onFrame_) onFrame_(VideoFramePacket::wireEncode(sample->pts, isKeyframe, sample->data.data(), sample->data.size()),
                           isKeyframe);
}

void VideoEncoder::sendParameterSetsIfChanged(const HevcFormatDescription& format) {
    if (format.parameterSets.size() < 3) return;
    Bytes all;
    for (const Bytes& set : format.parameterSets) all.insert(all.end(), set.begin(), set.end());
    if (all == lastParameterSets_) return;
    lastParameterSets_ = std::move(all);
    if (counters_) counters_->noteFormat(format);
    // Sets beyond the third count for the comparison but are not sent.
    VideoConfig config;
    config.vps = format.parameterSets[0];
    config.sps = format.parameterSets[1];
    config.pps = format.parameterSets[2];
    config.width = width_;
    config.height = height_;
    if (onConfig_) onConfig_(config);
}

void VideoEncoder::warmUp(const PixelBufferPtr& image) {
    if (session_ && image) session_->warmUp(image);
}

void VideoEncoder::setBackground(bool background) {
    if (session_) session_->setBackground(background);
}

void VideoEncoder::encodeRefinement(const PixelBufferPtr& pixelBuffer, double pts) {
    if (!session_) return;
    (void)session_->setAverageBitRate(bitsPerSecond(bitrate_.refinementMbps()));
    forceKeyframe = true;
    encode(pixelBuffer, pts, false);
    boosted_ = true;
}

bool VideoEncoder::update(const EncoderBitrate& newBitrate) {
    if (!session_) return false;
    if (newBitrate.peakBytesPerSecond() != bitrate_.peakBytesPerSecond()) {
        if (!session_->setDataRateLimit(newBitrate.peakBytesPerSecond(), 1.0)) return false;
    }
    if (!session_->setAverageBitRate(bitsPerSecond(newBitrate.averageMbps))) return false;
    bitrate_ = newBitrate;
    if (counters_) {
        std::lock_guard<std::mutex> guard(counters_->lock);
        counters_->observed.targetKbps = roundedKbps(newBitrate.averageMbps);
    }
    boosted_ = false;
    return true;
}

void VideoEncoder::updateFrameRate(int fps) {
    if (!session_) return;
    (void)session_->setExpectedFrameRate(fps);
    (void)session_->setMaxKeyFrameInterval(fps * 8, 8.0);
}

void VideoEncoder::invalidate() {
    if (!session_) return;
    session_->invalidate();
    session_.reset();
}
