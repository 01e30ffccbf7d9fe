#pragma once
// Plays the host's system audio: each packet is decoded to 48 kHz stereo and pushed to the player;
// while more than a quarter of a second that we queued is still waiting, new packets are dropped so
// the delay stays bounded after a burst. Every failure is silent towards the session: the pipeline
// stays stopped or drops the packet. The player connects to the sound server in the background:
// packets are dropped until it plays, and a server that is missing or does not answer leaves the
// session without sound (logged once per session).
//
// Owned by one ViewerSession; configure/enqueue/stop run on the session's network queue.

#include "CorvexKit/AudioFramePacket.h"
#include "CorvexKit/MediaMessages.h"
#include "Platform/Media/AudioDecoder.h"
#include "Platform/Media/AudioPlayer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ViewerAudioPipeline {
public:
    struct Backends {
        std::function<std::unique_ptr<AudioPacketDecoder>(AudioCodecFormat, const std::optional<Bytes>& cookie)> decoders;
        std::function<std::unique_ptr<AudioOutput>(int sampleRate, int channels)> outputs;
        // libopus/FFmpeg decoders and PulseAudio playback.
        static Backends system();
    };

    // More than this many frames waiting drops the packet (0.25 s at 48 kHz).
    static constexpr int maxPendingFrames = 12000;

    explicit ViewerAudioPipeline(Backends backends);

    // The codec names this machine decodes, in preference order; once per process.
    static const std::vector<std::string>& supportedCodecIDs();

    void configure(const AudioConfig& config);
    void enqueue(const AudioFramePacket& packet);
    void stop();
    bool isPlaying() const { return decoder_ && output_; }

private:
    Backends backends_;
    std::unique_ptr<AudioPacketDecoder> decoder_;
    std::unique_ptr<AudioOutput> output_;
    std::vector<float> pcm_;
    bool noSoundLogged_ = false;
};
