#pragma once
// Records that describe the media streams and their quality and report the host's capture state:
// videoConfig, audioConfig, audioControl, quality, clientStats, captureAlive, captureError, and
// the audio codec kinds both roles build their converters from. Plain values, any thread.

#include "CorvexKit/EnumTable.h"
#include "Platform/Core/Bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// HEVC parameter sets (whole NAL units, no start code) and the encoded picture size.
struct VideoConfig {
    Bytes vps;
    Bytes sps;
    Bytes pps;
    int64_t width = 0;
    int64_t height = 0;
};

// The audio codecs, in the viewer's order of preference.
enum class AudioCodecKind { opus, aacEld, aacLc };

template <>
struct EnumTable<AudioCodecKind> {
    static constexpr std::pair<AudioCodecKind, std::string_view> values[] = {
        {AudioCodecKind::opus, "opus"},
        {AudioCodecKind::aacEld, "aac-eld"},
        {AudioCodecKind::aacLc, "aac-lc"},
    };
};

// The fields of a basic audio stream description, in their customary order; only the format
// identifier and frames per packet vary by codec.
struct AudioStreamDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;

    friend bool operator==(const AudioStreamDescription&, const AudioStreamDescription&) = default;
};

namespace AudioCodecInfo {

inline constexpr double sampleRate = 48000;
inline constexpr uint32_t channels = 2;
inline constexpr std::array<AudioCodecKind, 3> allCases = {AudioCodecKind::opus, AudioCodecKind::aacEld,
                                                            AudioCodecKind::aacLc};

// Four-character format identifiers: 'opus', 'aace' (AAC enhanced low delay), 'aac '.
constexpr uint32_t formatID(AudioCodecKind kind) {
    switch (kind) {
        case AudioCodecKind::opus: return 0x6F707573;
        case AudioCodecKind::aacEld: return 0x61616365;
        case AudioCodecKind::aacLc: return 0x61616320;
    }
    return 0;
}

constexpr uint32_t framesPerPacket(AudioCodecKind kind) {
    switch (kind) {
        case AudioCodecKind::opus: return 960;
        case AudioCodecKind::aacEld: return 480;
        case AudioCodecKind::aacLc: return 1024;
    }
    return 0;
}

constexpr AudioStreamDescription streamDescription(AudioCodecKind kind) {
    AudioStreamDescription d;
    d.sampleRate = sampleRate;
    d.formatID = formatID(kind);
    d.framesPerPacket = framesPerPacket(kind);
    d.channelsPerFrame = channels;
    return d;
}

}  // namespace AudioCodecInfo

struct AudioConfig {
    std::string codec;  // an AudioCodecKind raw value; any text decodes
    double sampleRate = 0;
    int64_t channels = 0;
    std::optional<Bytes> cookie;  // the decoder configuration, when the encoder has one
};

struct AudioControl {
    bool enabled = false;
};

// The viewer's wish for the video and audio stream.
struct QualityRequest {
    int64_t maxFPS = 0;  // 0: the captured display's refresh rate
    double bitrateMbps = 0;
    int64_t maxLongEdge = 0;
    bool adaptive = false;
    std::optional<std::vector<std::string>> audioCodecs;  // raw values, most preferred first
    std::optional<bool> chroma444;

    // All six fields; absent differs from false and from an empty list, and order matters.
    friend bool operator==(const QualityRequest&, const QualityRequest&) = default;
};

struct ClientStats {
    int64_t decodeFPS = 0;
    int64_t flushes = 0;
    int64_t rttMs = 0;
};

struct CaptureAlive {
    bool alive = false;
    std::optional<double> encodeMs;  // not filled by this host, not read by the viewer
};

// A capture that failed for good. `kind` is plain text: any value decodes.
struct CaptureError {
    static constexpr std::string_view kindNoDisplay = "noDisplay";
    static constexpr std::string_view kindTargetNotReady = "targetNotReady";
    static constexpr std::string_view kindRecordingDenied = "recordingDenied";
    static constexpr std::string_view kindCaptureFailed = "captureFailed";

    std::string reason;  // a sentence for the user, in the host's language
    std::optional<std::string> kind;
    std::optional<std::string> detail;
};
