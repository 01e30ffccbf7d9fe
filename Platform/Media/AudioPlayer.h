#pragma once
// Push-style playback of 48 kHz interleaved stereo float on PulseAudio, with a small server-side
// buffer: the caller writes each decoded packet as it arrives and asks how much is still waiting, to
// keep the delay bounded by dropping rather than queueing.
//
// Connecting to the sound server never blocks the caller: start() returns at once with an output that
// is connecting, and plays once the server has answered. A server that is missing, refuses the stream
// or does not answer within the deadline leaves the output failed for good.
//
// write/queuedFrames/state/stop are called on one queue (the viewer session's network queue); the
// player runs its own PulseAudio thread.

#include <cstdint>
#include <memory>

class AudioOutput {
public:
    enum class State {
        connecting,  // writes are dropped until the server answers
        playing,
        failed,      // no sound server or no stream: nothing will ever play
    };

    virtual ~AudioOutput() = default;
    virtual State state() const { return State::playing; }
    // Queues frames for playback; false when the output is not playing.
    virtual bool write(const float* interleaved, int frames) = 0;
    // Frames written and not yet handed to the sink: the sink's own device buffer is not counted,
    // so a sink with a long device latency (a Bluetooth headset) does not look full.
    virtual int queuedFrames() const = 0;
    // Stops playback at once and drops what is queued. Idempotent.
    virtual void stop() = 0;
};

namespace AudioPlayer {

// How long a sound server has to accept the connection and the stream.
inline constexpr double connectDeadline = 2.0;

// An output connecting to the default sink (or $ORVANE_AUDIO_SINK); none only when PulseAudio's
// client objects cannot be made at all.
std::unique_ptr<AudioOutput> start(int sampleRate, int channels, double deadlineSeconds = connectDeadline);

// The frames still waiting in the stream's buffer, from the stream's total latency (waiting audio
// plus the sink's device latency) and the sink's device latency, both in microseconds.
int framesWaiting(uint64_t streamLatencyUsec, uint64_t deviceLatencyUsec, int sampleRate);

}  // namespace AudioPlayer
