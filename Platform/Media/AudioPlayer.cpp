#include "Platform/Media/AudioPlayer.h"

#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <string>

namespace {

// One playback stream on its own PulseAudio thread. Every call into the stream holds the threaded
// main loop's lock; state changes wake the caller waiting in start().
class PulseOutput final : public AudioOutput {
public:
    ~PulseOutput() override { stop(); }

    bool start(int sampleRate, int channels) {
        sampleRate_ = sampleRate;
        channels_ = channels;
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvane viewer");
        if (!context_) return false;
        pa_context_set_state_callback(context_, &PulseOutput::signal, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        if (pa_threaded_mainloop_start(loop_) < 0) return false;
        pa_threaded_mainloop_lock(loop_);
        bool ok = waitFor([this] {
            const auto s = pa_context_get_state(context_);
            return s == PA_CONTEXT_READY ? 1 : (PA_CONTEXT_IS_GOOD(s) ? 0 : -1);
        });
        if (ok) ok = openStream();
        pa_threaded_mainloop_unlock(loop_);
        return ok;
    }

    bool write(const float* interleaved, int frames) override {
        if (!loop_ || !stream_ || frames <= 0) return false;
        pa_threaded_mainloop_lock(loop_);
        const bool ok = pa_stream_get_state(stream_) == PA_STREAM_READY &&
                        pa_stream_write(stream_, interleaved, size_t(frames) * size_t(channels_) * sizeof(float), nullptr,
                                        0, PA_SEEK_RELATIVE) == 0;
        pa_threaded_mainloop_unlock(loop_);
        return ok;
    }

    int queuedFrames() const override {
        if (!loop_ || !stream_) return 0;
        pa_threaded_mainloop_lock(loop_);
        pa_usec_t latency = 0;
        int negative = 0;
        int frames = 0;
        if (pa_stream_get_latency(stream_, &latency, &negative) == 0 && !negative) {
            frames = int(latency * pa_usec_t(sampleRate_) / 1000000);
        }
        pa_threaded_mainloop_unlock(loop_);
        return frames;
    }

    void stop() override {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

private:
    static void signal(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->loop_, 0); }
    static void streamSignal(pa_stream*, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->loop_, 0);
    }

    template <class F>
    bool waitFor(F state) {
        for (;;) {
            const int s = state();
            if (s != 0) return s > 0;
            pa_threaded_mainloop_wait(loop_);
        }
    }

    bool openStream() {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(sampleRate_), uint8_t(channels_)};
        stream_ = pa_stream_new(context_, "Remote audio", &spec, nullptr);
        if (!stream_) return false;
        pa_stream_set_state_callback(stream_, &PulseOutput::streamSignal, this);
        // A small target buffer (about 40 ms): the session drops packets rather than queue them.
        const uint32_t bytesPerFrame = uint32_t(channels_) * sizeof(float);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(sampleRate_ / 25) * bytesPerFrame;
        attr.prebuf = uint32_t(sampleRate_ / 100) * bytesPerFrame;
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        const char* sink = std::getenv("ORVANE_AUDIO_SINK");
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                             PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream_, sink && *sink ? sink : nullptr, &attr, flags, nullptr, nullptr) < 0) {
            return false;
        }
        return waitFor([this] {
            const auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY ? 1 : (PA_STREAM_IS_GOOD(s) ? 0 : -1);
        });
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    int sampleRate_ = 48000;
    int channels_ = 2;
};

}  // namespace

namespace AudioPlayer {

std::unique_ptr<AudioOutput> start(int sampleRate, int channels) {
    auto output = std::make_unique<PulseOutput>();
    if (!output->start(sampleRate, channels)) return nullptr;
    return output;
}

}  // namespace AudioPlayer
