#pragma once
// Audio packet decoders for the viewer: opus on libopus, AAC-LC and AAC-ELD on FFmpeg. Output is
// always 48 kHz interleaved stereo float, whatever the stream states.
//
// A decoder is used on one queue (the viewer session's network queue).

#include "Platform/Core/Bytes.h"
#include "Platform/Media/AudioCodec.h"

#include <memory>
#include <optional>
#include <vector>

class AudioPacketDecoder {
public:
    virtual ~AudioPacketDecoder() = default;
    // Decodes one packet into `pcm` (replaced; interleaved stereo float). The frame count, or 0
    // when the packet gave nothing or could not be decoded.
    virtual int decode(const Bytes& packet, std::vector<float>* pcm) = 0;
};

namespace AudioDecoding {

inline constexpr int sampleRate = 48000;
inline constexpr int channels = 2;

// A decoder for the codec, with the stream's decoder configuration when it has one (the AAC
// AudioSpecificConfig); none when this machine has no decoder for it or the configuration is refused.
std::unique_ptr<AudioPacketDecoder> makeDecoder(AudioCodecFormat format, const std::optional<Bytes>& cookie);

}  // namespace AudioDecoding
