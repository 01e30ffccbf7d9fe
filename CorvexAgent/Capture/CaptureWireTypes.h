#pragma once
// Stand-ins for the protocol records the capture side emits, until the protocol module provides them.

#include "Platform/Core/Bytes.h"

#include <optional>
#include <string>

struct VideoConfig {
    Bytes vps;
    Bytes sps;
    Bytes pps;
    int width = 0;
    int height = 0;
};

struct AudioConfig {
    std::string codec;
    double sampleRate = 48000;
    int channels = 2;
    std::optional<Bytes> cookie;
};

struct AudioFramePacket {
    double pts = 0;
    Bytes data;
};

enum class AudioCodecKind { opus, aacEld, aacLc };

namespace VideoFramePacket {
Bytes wireEncode(double pts, bool isKeyframe, const uint8_t* bytes, size_t count);
}
