#pragma once
// One encoded video frame as the payload of a `videoFrame` frame: key-frame flag byte, the
// presentation time as a big-endian binary64 bit pattern, then the encoded bytes. Plain value.

#include "Platform/Core/Bytes.h"

#include <optional>

struct VideoFramePacket {
    // Flag byte + pts.
    static constexpr size_t headerSize = 9;

    double pts = 0;  // presentation time in seconds, as the encoder fills it
    bool isKeyframe = false;
    Bytes data;

    // The payload bytes only, in one buffer of exact size.
    [[nodiscard]] Bytes encoded() const;
    // Nothing when the payload has no data byte after its 9-byte header. Any flag other than 1
    // means "not a key frame".
    [[nodiscard]] static std::optional<VideoFramePacket> fromPayload(const Bytes& payload);
    // A complete `videoFrame` frame (header and payload) built straight from the encoder's output
    // buffer in one allocation of exact size, with no intermediate payload. `bytes` may be null
    // when `count` is 0.
    [[nodiscard]] static Bytes wireEncode(double pts, bool isKeyframe, const uint8_t* bytes, size_t count);
};
