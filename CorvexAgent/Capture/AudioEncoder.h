#pragma once
// Compresses the captured system audio to the session's negotiated codec (48 kHz stereo), reporting
// the codec set-up once as an AudioConfig before its first packet, then every packet.
//
// Made by the capture engine per capture attempt; handle() runs on the engine's audio queue
// ("corvex.capture.audio") only, and so do the callbacks (their receiver hops to its own queue).
// AudioInbox is the bounded hand-off from the capture backend's thread to that queue.

#include "CorvexKit/AudioFramePacket.h"
#include "CorvexKit/MediaMessages.h"
#include "Platform/Media/AudioCodec.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AudioEncoder {
public:
    using ConfigHandler = std::function<void(const AudioConfig&)>;
    using PacketHandler = std::function<void(const AudioFramePacket&)>;

    // Converted input not yet consumed is held to at most this many frames (oldest dropped first):
    // 250 ms, far more than one packet, so only a stalled encoder ever loses audio.
    static constexpr int kMaxPendingFrames = 12000;

    // None when this machine cannot encode the codec.
    static std::unique_ptr<AudioEncoder> create(AudioCodecKind codec, ConfigHandler onConfig, PacketHandler onPacket);

    // The first of the viewer's codec names (its order decides) that this machine can encode from
    // 48 kHz stereo PCM; unknown names are skipped; none for an empty list or no match.
    static std::optional<AudioCodecKind> negotiate(const std::vector<std::string>& clientCodecs);
    static std::string wireName(AudioCodecKind codec);

    void handle(const AudioSampleBuffer& buffer);

    AudioCodecKind codec() const { return codec_; }
    size_t pendingBuffers() const { return pendingInput_.size(); }

private:
    AudioEncoder(AudioCodecKind codec, ConfigHandler onConfig, PacketHandler onPacket);
    void drain(double pts);

    AudioCodecKind codec_;
    ConfigHandler onConfig_;
    PacketHandler onPacket_;
    std::unique_ptr<AudioPacketEncoder> converter_;
    std::optional<PcmFormat> inputFormat_;
    bool configSent_ = false;
    std::deque<AudioSampleBuffer> pendingInput_;
    int pendingFrames_ = 0;
};

// Bounded, thread-safe queue of captured audio between the capture backend's thread and the audio
// queue. The backend never blocks: when full, the oldest audio goes.
class AudioInbox {
public:
    explicit AudioInbox(int maxFrames) : maxFrames_(maxFrames) {}

    // Adds a buffer; true when the queue was idle, so the caller must schedule one drain.
    bool push(AudioSampleBuffer buffer);
    // Everything queued, oldest first; the queue becomes idle.
    std::deque<AudioSampleBuffer> takeAll();
    uint64_t droppedBuffers() const;

private:
    mutable std::mutex lock_;
    std::deque<AudioSampleBuffer> buffers_;
    int frames_ = 0;
    int maxFrames_;
    bool drainScheduled_ = false;
    uint64_t dropped_ = 0;
};
