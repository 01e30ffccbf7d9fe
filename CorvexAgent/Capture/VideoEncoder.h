#pragma once
// Turns captured screen images into HEVC video frames ready for the media connection: one compression
// session sized for one capture size and frame rate. Reports the stream's parameter sets as a
// VideoConfig whenever they change and every encoded picture as one complete wire frame.
//
// Made by the capture engine (in its start, or for a quality change on its prepare queue, where it is
// warmed up before the video queue "corvex.capture" takes it over), which owns it and invalidates its
// session before retiring it. Once handed over, encode, encodeRefinement, update and forceKeyframe are
// used on the video queue only; the output callbacks run on
// the compression session's callback thread and their receiver hops onto its own queue.

#include "CorvexKit/MediaMessages.h"
#include "CorvexAgent/Capture/EncoderBitrate.h"
#include "Platform/Media/HevcCompressionSession.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

// Why an encoder could not be made; the host session reports it as a capture failure with the detail.
struct EncoderError {
    enum class Kind { createFailed, chroma444Unsupported };
    Kind kind = Kind::createFailed;
    int32_t status = 0;  // createFailed: the failing backend call's status, 0 when none reported one

    static EncoderError createFailed(int32_t s) { return {Kind::createFailed, s}; }
    static EncoderError chroma444Unsupported() { return {Kind::chroma444Unsupported, 0}; }
    friend bool operator==(const EncoderError&, const EncoderError&) = default;
};

class VideoEncoder {
public:
    // Encode-time counters the host session drains; every field under `lock`. Shared between the
    // encoder and its readers, so a reader may go on using them after a quality change retired the
    // encoder. `serial` tells one encoder's counters from the next one's, whatever their addresses.
    class PerformanceCounters {
    public:
        PerformanceCounters();
        PerformanceCounters(const PerformanceCounters&) = delete;
        PerformanceCounters& operator=(const PerformanceCounters&) = delete;

        const uint64_t serial;  // unique in the process

        struct Output {
            int width = -1;
            int height = -1;
            int codec = -1;  // 2 for an 'hvc1' stream
            int chroma = -1;  // 420 or 444
            int targetKbps = -1;
        };

        struct Drained {
            int sourceFrames = 0;
            std::optional<double> meanEncodeMs;
            // The time 95 in 100 of the pictures took at most: the slow ones a change may wait behind.
            std::optional<double> slowEncodeMs;
        };

        // Counts since the last drain, then resets them; `observed` stays.
        Drained drain();
        // One source picture's encode took `ms`. Caller holds no lock.
        void noteEncoded(double ms);
        // The output description of a stream format.
        void noteFormat(const HevcFormatDescription& format);
        Output observedOutput() const;

        mutable std::mutex lock;
        int sourceFrames = 0;
        int completedFrames = 0;
        double encodeMsTotal = 0;
        // Each picture's time since the last drain, the first `keptTimes` of them.
        std::vector<float> encodeTimesMs;
        static constexpr size_t keptTimes = 512;
        Output observed;
    };

    using ConfigHandler = std::function<void(const VideoConfig&)>;
    using FrameHandler = std::function<void(Bytes wireFrame, bool isKeyframe)>;

    // The encoder, or the reason none could be made. `sessionFactory` makes the backend session;
    // `clock` gives system uptime in seconds for encode times.
    static std::variant<std::shared_ptr<VideoEncoder>, EncoderError> create(
        int width, int height, int fps, EncoderBitrate bitrate, bool chroma444, bool measurePerformance,
        ConfigHandler onConfig, FrameHandler onFrame, const HevcSessionFactory& sessionFactory,
        std::function<double()> clock);

    void encode(const PixelBufferPtr& pixelBuffer, double pts, bool isSourceFrame);
    // Re-sends a still image as a key frame at a raised bitrate; the next encode restores the average.
    void encodeRefinement(const PixelBufferPtr& pixelBuffer, double pts);
    // Runs the session through a few throw-away pictures of `image` (sized for this encoder) so the
    // first real pictures come out at full speed; nothing is reported and the stream starts with a
    // key frame. Used before the encoder is handed to the video queue, on the queue that made it.
    void warmUp(const PixelBufferPtr& image);
    // While another encoder streams, this one's threads keep to a few processors (see
    // HevcCompressionSession::setBackground); false once it takes over.
    void setBackground(bool background);
    // Applies a new pair to the running session; false without a session or when a limit is refused.
    [[nodiscard]] bool update(const EncoderBitrate& newBitrate);
    // A frame-rate change that keeps the session (results are not checked, as the rate is advisory).
    void updateFrameRate(int fps);
    // Ends the session; later calls do nothing.
    void invalidate();

    bool hasSession() const { return session_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    const EncoderBitrate& bitrate() const { return bitrate_; }
    bool boosted() const { return boosted_; }
    std::shared_ptr<PerformanceCounters> performanceCounters() const { return counters_; }

    bool forceKeyframe = false;

private:
    VideoEncoder() = default;
    static std::optional<EncoderError> makeSession(VideoEncoder& e, int fps, const HevcSessionFactory& factory,
                                                   bool chroma444);
    void handleOutput(int32_t status, const HevcEncodedSample* sample, std::optional<double> startedAt);
    void sendParameterSetsIfChanged(const HevcFormatDescription& format);

    std::unique_ptr<HevcCompressionSession> session_;
    ConfigHandler onConfig_;
    FrameHandler onFrame_;
    int width_ = 0;
    int height_ = 0;
    Bytes lastParameterSets_;  // touched by the output handler only
    EncoderBitrate bitrate_;
    bool boosted_ = false;
    std::shared_ptr<PerformanceCounters> counters_;
    std::function<double()> clock_;
    std::weak_ptr<VideoEncoder> weakSelf_;
};
