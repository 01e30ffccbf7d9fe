#pragma once
// Turns the host's HEVC stream into pictures on the session window's surface: a decoder built from
// each videoConfig's parameter sets, a wait for a key frame after every configuration, decode failure
// or flush, a key-frame request at most once a second, the third failure in a row reported once (the
// session then gives up 4:4:4), and frame/byte/flush counters for the once-a-second stats.
//
// Decoding runs on a queue of its own, never on the session's network queue, so heartbeats and
// control messages never wait behind a picture. The decode queue plays the part of a display layer:
// enqueue() hands it each frame, reads the outcome of what it decoded so far (rendering or failed)
// and, when maxWaitingFrames are still waiting for it, flushes it (the waiting frames are
// dropped), counts the flush and resynchronises on the next key frame. Decoded pictures go to the
// surface, which keeps only the newest one when drawing falls behind.
//
// A stream the decoder refuses (pictures too large, or samples it does not draw) is not decoded at
// all: the surface is blanked, every frame is dropped until the next configuration, and the session
// is told once, so it can say why nothing shows.
//
// Owned by one ViewerSession for its whole life. configure/enqueue/reset, the counters and the
// callbacks run on the session's network queue; the decoder and the surface calls on the decode
// queue; the surface is set from the main thread (held weakly).

#include "CorvexAgent/Viewer/VideoSurface.h"
#include "CorvexKit/MediaMessages.h"
#include "CorvexKit/VideoFramePacket.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Media/PictureMemory.h"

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
    // Where a session's decoders come from: `make` builds one for a videoConfig; `releaseMemory` (may
    // be empty) lets go of the picture memory kept for the next decoder, once no decoder is left.
    struct Decoders {
        DecoderFactory make;
        std::function<void()> releaseMemory;
    };
    struct Counters {
        int64_t frames = 0;
        int64_t bytes = 0;
        int64_t flushes = 0;
    };

    // A frame that finds this many frames still waiting for the decoder finds it unable to keep up:
    // they are dropped rather than shown late (about 67 ms of video at 60 fps; a short network burst
    // stays below it).
    static constexpr int maxWaitingFrames = 4;

    // `decodeQueue`: the serial queue decoding runs on ("orvane.viewer.decode"). `clock`: seconds on
    // the session's queue clock (throttles key-frame requests).
    ViewerVideoPipeline(Decoders decoders, DispatchQueuePtr decodeQueue, std::function<double()> clock);
    ~ViewerVideoPipeline();
    ViewerVideoPipeline(const ViewerVideoPipeline&) = delete;
    ViewerVideoPipeline& operator=(const ViewerVideoPipeline&) = delete;

    // The FFmpeg decoder for a videoConfig. The decoders one factory makes share one pool of picture
    // memory (made by `allocate`), so a decoder made again for a stream of the same size reuses it;
    // releaseMemory empties the pool.
    static Decoders hevcDecoders(PictureMemory::Allocator allocate = PictureMemory::map);
    // Whether the decoders `decoders` makes decode HEVC 4:4:4 in hardware: asked of a decoder made for
    // a 4:4:4 stream, so the answer describes the decoder a session really uses.
    static bool decodes444InHardware(const DecoderFactory& decoders);
    // decodes444InHardware of hevcDecoders() (the default 4:4:4 wish); once per process.
    static bool hardwareDecodes444();

    void setSurface(const std::shared_ptr<VideoSurface>& surface);

    std::function<void()> onFirstFrame;
    std::function<void()> onNeedsKeyframe;
    std::function<void()> onDecodeFailed;
    // The stream's decoder refused it: once per configuration, on the network queue.
    std::function<void(PictureRefusal)> onPictureRefused;

    // A new stream: returns its chroma label ("4:2:0", "4:4:4", ...) when the parameter sets are usable.
    std::optional<std::string> configure(const VideoConfig& config);
    void enqueue(VideoFramePacket packet);
    // Back to the start: no decoder, no first frame yet. keepImage false blanks the surface.
    void reset(bool keepImage);
    // The session's end: a reset, and then the picture memory kept for a reconnect goes too.
    void end(bool keepImage);

    // The counters since the last call, reset to zero.
    Counters takeCounters();
    // Reads what the decode queue found since the last frame, as each frame does: a stream it refused
    // is told now rather than at the host's next frame. The session calls it every stats tick.
    void poll();

private:
    enum class DecoderStatus { unknown, rendering, failed, refused };
    struct Decoding;  // shared with the work on the decode queue

    void requestKeyframe();
    // Drops every frame still waiting and starts the decoder afresh at its next frame.
    void flush();
    // Drops the refused stream: no decoder, a blank surface (`blank`: made so here), the session told.
    void refuse(PictureRefusal refusal, bool blank);

    Decoders decoders_;
    DispatchQueuePtr decodeQueue_;
    std::function<double()> clock_;
    std::shared_ptr<Decoding> decoding_;

    bool hasDecoder_ = false;
    // Frames and the configuration travel on different connections, so a stream's first key frame can
    // arrive before the configuration it needs: it is kept until then (only while no configuration has
    // come since the start or the last reset) instead of costing a key-frame round trip.
    bool configuredSinceReset_ = false;
    std::optional<VideoFramePacket> earlyKeyframe_;
    bool receivedFirstFrame_ = false;
    bool awaitingKeyframe_ = false;
    double lastKeyframeRequestAt_ = 0;
    ViewerDecodeFailures failures_;

    std::mutex statsLock_;
    Counters counters_;
};
