#pragma once
// One encoded audio packet as the payload of an `audioFrame` frame: the presentation time as a
// big-endian binary64 bit pattern, then the encoded bytes. Plain value.

#include "Platform/Core/Bytes.h"

#include <optional>

struct AudioFramePacket {
    static constexpr size_t headerSize = 8;

    double pts = 0;  // presentation time in seconds
    Bytes data;

    [[nodiscard]] Bytes encoded() const;
    // Nothing when the payload has no data byte after its 8-byte header.
    [[nodiscard]] static std::optional<AudioFramePacket> fromPayload(const Bytes& payload);
};
