#pragma once
// Audio packet encoders for the host's system-audio stream: opus (libopus, 960-sample packets) and
// AAC-LC (FFmpeg's native encoder, 1024-sample packets), always 48 kHz stereo. AAC-ELD has no encoder
// on this platform, so it is never offered. Input is interleaved PCM at 48 kHz, float or 16-bit,
// mono or stereo; other input formats have no encoder.
//
// An encoder is used on one queue at a time (the capture engine's audio queue).

#include "Platform/Core/Bytes.h"

#include <memory>
#include <optional>

enum class AudioCodecFormat { opus, aacEld, aacLc };

enum class PcmSampleType { float32, int16 };

struct PcmFormat {
    int sampleRate = 48000;
    int channels = 2;
    PcmSampleType sampleType = PcmSampleType::float32;
    friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

// One captured block of audio: interleaved samples, `frameCount` frames, presentation time in seconds
// of system uptime. A buffer without a format is unusable.
struct AudioSampleBuffer {
    std::optional<PcmFormat> format;
    Bytes data;
    int frameCount = 0;
    double pts = 0;
};

class AudioPacketEncoder {
public:
    virtual ~AudioPacketEncoder() = default;
    virtual int framesPerPacket() const = 0;
    // The decoder configuration the receiving side needs, or none for a codec without one.
    virtual std::optional<Bytes> magicCookie() const = 0;
    // Queues PCM of the encoder's input format; false when it cannot be taken.
    virtual bool push(const uint8_t* interleaved, int frames) = 0;
    // The next compressed packet once enough input is queued, else none.
    virtual std::optional<Bytes> pullPacket() = 0;
};

namespace AudioCodec {
// Whether this machine can encode the format at all (AAC-ELD: no).
bool canEncode(AudioCodecFormat format);
// An encoder from `input` to the codec, or none when no conversion exists between them.
std::unique_ptr<AudioPacketEncoder> makeEncoder(AudioCodecFormat format, const PcmFormat& input);
int framesPerPacket(AudioCodecFormat format);
}  // namespace AudioCodec
