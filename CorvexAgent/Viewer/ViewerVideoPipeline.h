#pragma once
// Turns the host's HEVC stream into pictures on the session window's surface: a decoder built from
// each videoConfig's parameter sets, a wait for a key frame after every configuration or decode
// failure, a key-frame request at most once a second, the third failure in a row reported once (the
// session then gives up 4:4:4), and frame/byte counters for the once-a-second stats.
//
// Owned by one ViewerSession for its whole life. configure/enqueue/reset and the callbacks run on the
// session's network queue; the surface is set from the main thread (held weakly); the decoder and the
// counters are guarded by their own locks because the stats tick and the window reach them too.

#include "CorvexAgent/Viewer/VideoSurface.h"
#include "CorvexKit/MediaMessages.h"
#include "CorvexKit/VideoFramePacket.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct ViewerDecodeFailures {
    int consecutive = 0;
    bool notified = false;
};

class ViewerVideoPipeline {
public:
    using DecoderFactory = std::function<std::unique_ptr<VideoDecoder>(const VideoConfig&)>;
    struct Counters {
        int64_t frames = 0;
        int64_t bytes = 0;
        int64_t flushes = 0;
    };

    // `clock`: seconds on the session's queue clock (throttles key-frame requests).
    ViewerVideoPipeline(DecoderFactory decoders, std::function<double()> clock);

    // The FFmpeg decoder for a videoConfig.
    static DecoderFactory hevcDecoders();
    // Whether a hardware decoder takes HEVC 4:4:4 here (the default 4:4:4 wish); once per process.
    static bool hardwareDecodes444();

    void setSurface(const std::shared_ptr<VideoSurface>& surface);

    std::function<void()> onFirstFrame;
    std::function<void()> onNeedsKeyframe;
    std::function<void()> onDecodeFailed;

    // A new stream: returns its chroma label ("4:2:0", "4:4:4", ...) when the parameter sets are usable.
    std::optional<std::string> configure(const VideoConfig& config);
    void enqueue(const VideoFramePacket& packet);
    // Back to the start: no decoder, no first frame yet. keepImage false blanks the surface.
    void reset(bool keepImage);

    // The counters since the last call, reset to zero.
    Counters takeCounters();

private:
    enum class DecoderStatus { unknown, rendering, failed };
    void requestKeyframe();

    DecoderFactory decoders_;
    std::function<double()> clock_;
    std::mutex surfaceLock_;
    std::weak_ptr<VideoSurface> surface_;

    bool receivedFirstFrame_ = false;
    bool awaitingKeyframe_ = false;
    double lastKeyframeRequestAt_ = 0;
    ViewerDecodeFailures failures_;
    DecoderStatus status_ = DecoderStatus::unknown;

    std::mutex formatLock_;
    std::unique_ptr<VideoDecoder> decoder_;

    std::mutex statsLock_;
    Counters counters_;
};
