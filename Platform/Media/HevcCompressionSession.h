#pragma once
// One HEVC compression session: the encoder backend the capture side's VideoEncoder drives. It takes
// BGRA screen images (converting and scaling them to its own size) and hands each encoded picture to
// the handler given with it, as 4-byte big-endian length-prefixed NAL units with the stream's
// parameter sets kept out of band.
//
// Used on one queue at a time (the capture engine's video queue); not thread-safe. The owner calls
// invalidate() before releasing it. HevcEncoder is the real backend; tests use a fake.

#include "Platform/Core/Bytes.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

enum class HevcProfile { main, main444 };

// What the encoded stream looks like, as a decoder set-up needs it.
struct HevcFormatDescription {
    int width = 0;
    int height = 0;
    uint32_t codecType = 0;           // 'hvc1' for a length-prefixed HEVC stream
    std::vector<Bytes> parameterSets;  // VPS, SPS, PPS (and any further sets), no start codes or prefixes
    Bytes hvcC;                        // the HEVC decoder configuration record of the stream
};

struct HevcEncodedSample {
    double pts = 0;
    bool notSync = false;  // false for a key frame
    Bytes data;            // NAL units, each with its 4-byte big-endian length
    std::shared_ptr<const HevcFormatDescription> format;
    double convertSeconds = 0;  // colour conversion of the picture, for diagnostics and benchmarks
    double encodeSeconds = 0;   // compression of the picture
};

struct HevcSessionSpec {
    int width = 0;
    int height = 0;
    bool lowLatencyRateControl = false;
    int threads = 0;  // worker threads for conversion and encoding; 0 = one per processor this process may use
};

class HevcCompressionSession {
public:
    // status 0 and a sample for an encoded picture; a non-zero status (and no sample) for a failure.
    using OutputHandler = std::function<void(int32_t status, const HevcEncodedSample* sample)>;

    virtual ~HevcCompressionSession() = default;

    // Property setters answer false when the backend refuses the value.
    virtual bool setProfile(HevcProfile profile) = 0;
    virtual bool setMaxKeyFrameInterval(int frames, double seconds) = 0;
    virtual bool setExpectedFrameRate(int fps) = 0;
    virtual bool setAverageBitRate(int64_t bitsPerSecond) = 0;
    virtual bool setDataRateLimit(int64_t bytes, double perSeconds) = 0;

    // Makes the session ready to encode; 0 on success, else the backend's status.
    virtual int32_t prepare() = 0;

    // Submits one image. The handler runs before encode returns or later on the backend's own thread;
    // it is not called for a refused submission (non-zero result).
    virtual int32_t encode(const PixelBufferPtr& image, double pts, bool forceKeyframe, OutputHandler handler) = 0;

    // Encodes `image` a few times and throws the output away, so the first real pictures do not pay
    // for the backend's threads and buffers coming up; the stream then starts afresh (its next
    // picture is a key frame and its rate control has seen nothing). Call after prepare().
    virtual void warmUp(const PixelBufferPtr& image) { (void)image; }
    // A session made while another one streams keeps its threads to a few of the processors, so its
    // set-up and warm-up take little from the live stream; false puts them back on all of them.
    virtual void setBackground(bool background) { (void)background; }

    // Ends the session; every later call is refused.
    virtual void invalidate() = 0;
};

using HevcSessionFactory =
    std::function<std::unique_ptr<HevcCompressionSession>(const HevcSessionSpec& spec, int32_t* status)>;
