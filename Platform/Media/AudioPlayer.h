#pragma once
// Push-style playback of 48 kHz interleaved stereo float on PulseAudio, with a small server-side
// buffer: the caller writes each decoded packet as it arrives and asks how much is still waiting, to
// keep the delay bounded by dropping rather than queueing.
//
// write/queuedFrames/stop are called on one queue (the viewer session's network queue); the player
// runs its own PulseAudio thread.

#include <memory>

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Queues frames for playback; false when the stream is gone.
    virtual bool write(const float* interleaved, int frames) = 0;
    // Frames written and not yet played.
    virtual int queuedFrames() const = 0;
    // Stops playback at once and drops what is queued. Idempotent.
    virtual void stop() = 0;
};

namespace AudioPlayer {

// A playing output on the default sink (or $ORVANE_AUDIO_SINK), or none when no server is reachable.
std::unique_ptr<AudioOutput> start(int sampleRate, int channels);

}  // namespace AudioPlayer
