#include "Platform/Media/AudioPlayer.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

// One playback stream on its own PulseAudio thread. Every call into PulseAudio from the caller's
// queue holds the threaded main loop's lock; the callbacks run on the loop's thread with it held.
class PulseOutput final : public AudioOutput {
public:
    ~PulseOutput() override { stop(); }

    // Starts connecting; false only when the client objects cannot be made.
    bool start(int sampleRate, int channels, double deadlineSeconds) {
        sampleRate_ = sampleRate;
        channels_ = channels;
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvane viewer");
        if (!context_) return false;
        pa_context_set_state_callback(context_, &PulseOutput::contextChanged, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            state_ = State::failed;
            return true;
        }
        deadline_ = pa_context_rttime_new(context_, pa_rtclock_now() + pa_usec_t(deadlineSeconds * PA_USEC_PER_SEC),
                                          &PulseOutput::deadlinePassed, this);
        if (pa_threaded_mainloop_start(loop_) < 0) state_ = State::failed;
        return true;
    }

    State state() const override { return state_.load(); }

    bool write(const float* interleaved, int frames) override {
        if (!loop_ || frames <= 0 || state_.load() != State::playing) return false;
        pa_threaded_mainloop_lock(loop_);
        const bool ok = stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY &&
                        pa_stream_write(stream_, interleaved, size_t(frames) * size_t(channels_) * sizeof(float), nullptr,
                                        0, PA_SEEK_RELATIVE) == 0;
        pa_threaded_mainloop_unlock(loop_);
        return ok;
    }

    int queuedFrames() const override {
        if (!loop_ || state_.load() != State::playing) return 0;
        pa_threaded_mainloop_lock(loop_);
        int frames = 0;
        pa_usec_t latency = 0;
        int negative = 0;
        if (stream_ && pa_stream_get_latency(stream_, &latency, &negative) == 0 && !negative) {
            const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
            frames = AudioPlayer::framesWaiting(latency, timing ? timing->sink_usec : 0, sampleRate_);
        }
        pa_threaded_mainloop_unlock(loop_);
        return frames;
    }

    void stop() override {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        close();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        state_ = State::failed;
    }

private:
    // With the loop's lock held: lets go of the timer, the stream and the context.
    void close() {
        if (deadline_) {
            pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
            deadline_ = nullptr;
        }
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
    }

    // Loop thread: nothing will play. The server may keep a half-open connection: it is closed now,
    // and the objects are let go of in stop().
    void fail() {
        state_ = State::failed;
        if (deadline_) {
            pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
            deadline_ = nullptr;
        }
        if (stream_) pa_stream_set_state_callback(stream_, nullptr, nullptr);
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
    }

    static void contextChanged(pa_context* context, void* data) {
        auto* self = static_cast<PulseOutput*>(data);
        const auto s = pa_context_get_state(context);
        if (s == PA_CONTEXT_READY) {
            if (!self->openStream()) self->fail();
        } else if (!PA_CONTEXT_IS_GOOD(s)) {
            self->fail();
        }
    }

    static void streamChanged(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseOutput*>(data);
        const auto s = pa_stream_get_state(stream);
        if (s == PA_STREAM_READY) {
            if (self->deadline_) {
                pa_threaded_mainloop_get_api(self->loop_)->time_free(self->deadline_);
                self->deadline_ = nullptr;
            }
            self->state_ = State::playing;
        } else if (!PA_STREAM_IS_GOOD(s)) {
            self->fail();
        }
    }

    static void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* self = static_cast<PulseOutput*>(data);
        if (self->state_.load() == State::connecting) self->fail();
    }

    bool openStream() {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(sampleRate_), uint8_t(channels_)};
        stream_ = pa_stream_new(context_, "Remote audio", &spec, nullptr);
        if (!stream_) return false;
        pa_stream_set_state_callback(stream_, &PulseOutput::streamChanged, this);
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
        return pa_stream_connect_playback(stream_, sink && *sink ? sink : nullptr, &attr, flags, nullptr, nullptr) == 0;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* deadline_ = nullptr;
    std::atomic<State> state_{State::connecting};
    int sampleRate_ = 48000;
    int channels_ = 2;
};

}  // namespace

namespace AudioPlayer {

std::unique_ptr<AudioOutput> start(int sampleRate, int channels, double deadlineSeconds) {
    auto output = std::make_unique<PulseOutput>();
    if (!output->start(sampleRate, channels, deadlineSeconds)) return nullptr;
    return output;
}

int framesWaiting(uint64_t streamLatencyUsec, uint64_t deviceLatencyUsec, int sampleRate) {
    if (streamLatencyUsec <= deviceLatencyUsec || sampleRate <= 0) return 0;
    return int((streamLatencyUsec - deviceLatencyUsec) * uint64_t(sampleRate) / 1000000);
}

}  // namespace AudioPlayer
