#pragma once
// The HEVC compression session on libx265: real time (ultrafast, zero-latency tuning, one frame thread
// so no picture waits behind another, no B-frames, no lookahead), ABR with a VBV limit that can be
// changed while running, 4:2:0 Main or 4:4:4 Main 4:4:4 8. BGRA images are converted (and scaled to
// the session size) with libswscale on worker threads, full range with BT.709 coefficients, and the
// VUI says so. Output is handed to the caller's handler synchronously from encode().
//
// Lives on the capture engine's video queue; the capture side's VideoEncoder owns it.

#include "Platform/Media/HevcCompressionSession.h"

#include <memory>

class HevcEncoder final : public HevcCompressionSession {
public:
    // A session for these settings, or none with *status set (x265 refusing the size, for example).
    static std::unique_ptr<HevcEncoder> create(const HevcSessionSpec& spec, int32_t* status);
    static HevcSessionFactory factory();

    ~HevcEncoder() override;

    bool setProfile(HevcProfile profile) override;
    bool setMaxKeyFrameInterval(int frames, double seconds) override;
    bool setExpectedFrameRate(int fps) override;
    bool setAverageBitRate(int64_t bitsPerSecond) override;
    bool setDataRateLimit(int64_t bytes, double perSeconds) override;
    int32_t prepare() override;
    int32_t encode(const PixelBufferPtr& image, double pts, bool forceKeyframe, OutputHandler handler) override;
    void warmUp(const PixelBufferPtr& image) override;
    void setBackground(bool background) override;
    void invalidate() override;

    struct Impl;

private:
    explicit HevcEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

namespace HevcFormat {
// The decoder configuration record (ISO/IEC 14496-15 'hvcC') for VPS, SPS and PPS, read from the SPS
// (profile, level, chroma format, bit depths). Empty when the SPS cannot be read.
Bytes makeHvcC(const std::vector<Bytes>& parameterSets);
// Splits a buffer of 4-byte length-prefixed NAL units; false when a length overruns the buffer.
bool splitLengthPrefixed(const uint8_t* data, size_t size, std::vector<std::pair<const uint8_t*, size_t>>* units);
}  // namespace HevcFormat
