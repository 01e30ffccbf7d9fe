#pragma once
// Captures the system audio for the host's audio stream: everything playing on the sound server except
// this process's own playback, as 48 kHz stereo float.
//
// On PulseAudio a sink's monitor would also carry our own viewer playback (and send it straight back
// to a viewer as an echo), so instead every playback stream (sink input) of another process is recorded
// on its own through a per-stream monitor and the streams are mixed here. A stream counts as ours when
// its "application.process.id" property is this process's pid, which libpulse sets on every stream a
// process opens. Paused (corked) streams are left out of the mix until they play again.
//
// The capturer runs its own PulseAudio thread; the sample and error handlers are called on that thread
// and must hand the work to their own queue without blocking. Owned by the capture engine.

#include "Platform/Media/AudioCodec.h"
#include "Platform/Media/CaptureStreamError.h"

#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <string>

// A source of captured system audio; the capture engine holds one per capture (tests use a fake).
class AudioSource {
public:
    using SampleHandler = std::function<void(AudioSampleBuffer buffer)>;
    using ErrorHandler = std::function<void(const CaptureStreamError& error)>;

    virtual ~AudioSource() = default;
    [[nodiscard]] virtual bool start(SampleHandler onSamples, ErrorHandler onError, CaptureStreamError* error) = 0;
    virtual void stop() = 0;
};

class AudioCapturer final : public AudioSource {
public:

    // `server` is a PulseAudio server address; empty uses the default ($PULSE_SERVER, the session's).
    explicit AudioCapturer(std::string server = {});
    ~AudioCapturer() override;
    AudioCapturer(const AudioCapturer&) = delete;
    AudioCapturer& operator=(const AudioCapturer&) = delete;

    // Connects and starts following the server's playback streams. false with *error when the server
    // cannot be reached (failedToStart). After a successful start a lost connection is reported once
    // through onError (applicationConnectionInterrupted) and capture ends.
    [[nodiscard]] bool start(SampleHandler onSamples, ErrorHandler onError, CaptureStreamError* error) override;
    // Stops and disconnects; no handler runs after it returns. Idempotent.
    void stop() override;

    // Number of foreign playback streams being recorded now (for tests and logs).
    int recordedStreamCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Whether a sound server that speaks the PulseAudio protocol (PulseAudio, or PipeWire's pipewire-pulse)
// answers at `server` (empty: the default, as the capturer would use it) within about two seconds. Never
// starts a server. Any thread; blocks while it waits.
bool soundServerReachable(const std::string& server = {});

// Mixes the per-stream recordings into one stream. Pure: fed on the capturer's thread, tested alone.
// A block is emitted once every playing stream has delivered it; a stream that falls more than
// `kMaxLagBlocks` behind the most advanced one is padded with silence instead of holding the mix back.
class AudioStreamMixer {
public:
    static constexpr int kBlockFrames = 480;   // 10 ms at 48 kHz
    static constexpr int kMaxLagBlocks = 4;    // 40 ms of jitter between streams before padding
    static constexpr int kMaxBufferedBlocks = 25;  // a stream never holds more than 250 ms

    void addStream(uint32_t id);
    void removeStream(uint32_t id);
    void setPlaying(uint32_t id, bool playing);
    // Interleaved stereo float frames from one stream (silence for a hole).
    void append(uint32_t id, const float* frames, int frameCount);
    // Mixed blocks ready now, interleaved stereo float, each kBlockFrames long.
    std::vector<std::vector<float>> takeBlocks();
    int streamCount() const { return static_cast<int>(streams_.size()); }

private:
    struct Stream {
        std::vector<float> samples;  // interleaved stereo
        bool playing = true;
    };
    std::map<uint32_t, Stream> streams_;
};
