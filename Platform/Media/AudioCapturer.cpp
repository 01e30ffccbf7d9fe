#include "Platform/Media/AudioCapturer.h"

#include "Platform/Core/Log.h"
#include "Platform/Core/Uptime.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* kLog = "AudioCapture";
constexpr int kRate = 48000;
constexpr int kChannels = 2;

}  // namespace

struct AudioCapturer::Impl {
    std::string server;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    SampleHandler onSamples;
    ErrorHandler onError;
    std::map<uint32_t, pa_stream*> streams;  // by sink-input index; loop thread only
    AudioStreamMixer mixer;                  // loop thread only
    std::string ownPid = std::to_string(getpid());
    bool started = false;
    bool stopping = false;  // under the loop lock
    bool errorReported = false;
    std::atomic<int> streamCount{0};

    // --- everything below runs on the PulseAudio thread (or with the loop locked) ---

    static void contextState(pa_context* c, void* self) {
        auto* d = static_cast<Impl*>(self);
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            pa_threaded_mainloop_signal(d->loop, 0);
        }
        if (d->started && !d->stopping && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)) {
            d->reportError(CaptureStreamError::make(CaptureStreamCode::applicationConnectionInterrupted,
                                                    "sound server connection lost"));
        }
    }

    void reportError(const CaptureStreamError& error) {
        if (errorReported) return;
        errorReported = true;
        Log::error(kLog, error.description);
        if (onError) onError(error);
    }

    bool isOwn(const pa_sink_input_info* info) const {
        const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        return pid && ownPid == pid;
    }

    static void sinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
        auto* d = static_cast<Impl*>(self);
        if (eol || !info || d->stopping) return;
        if (d->isOwn(info)) return;  // our own playback never goes into the host's capture
        auto it = d->streams.find(info->index);
        if (it == d->streams.end()) {
            d->openStream(info->index);
        }
        d->mixer.setPlaying(info->index, !info->corked);
    }

    void openStream(uint32_t sinkInput) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        pa_stream* stream = pa_stream_new(context, "Orvane host audio", &spec, nullptr);
        if (!stream) return;
        if (pa_stream_set_monitor_stream(stream, sinkInput) < 0) {
            pa_stream_unref(stream);
            return;
        }
        pa_stream_set_read_callback(stream, &Impl::readable, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xFF, sizeof attr);  // -1: server defaults
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec));  // 10 ms pieces
        if (pa_stream_connect_record(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            pa_stream_unref(stream);
            return;
        }
        streams[sinkInput] = stream;
        mixer.addStream(sinkInput);
        streamCount.store(static_cast<int>(streams.size()));
    }

    void closeStream(uint32_t sinkInput) {
        auto it = streams.find(sinkInput);
        if (it == streams.end()) return;
        pa_stream_set_read_callback(it->second, nullptr, nullptr);
        pa_stream_disconnect(it->second);
        pa_stream_unref(it->second);
        streams.erase(it);
        mixer.removeStream(sinkInput);
        streamCount.store(static_cast<int>(streams.size()));
    }

    static void readable(pa_stream* stream, size_t, void* self) {
        auto* d = static_cast<Impl*>(self);
        const uint32_t sinkInput = pa_stream_get_monitor_stream(stream);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) return;
            if (bytes == 0) break;  // empty queue
            const int frames = static_cast<int>(bytes / (sizeof(float) * kChannels));
            // A hole (data null) is silence of that length.
            d->mixer.append(sinkInput, static_cast<const float*>(data), frames);
            pa_stream_drop(stream);
        }
        d->deliver();
    }

    void deliver() {
        for (auto& block : mixer.takeBlocks()) {
            AudioSampleBuffer buffer;
            buffer.format = PcmFormat{kRate, kChannels, PcmSampleType::float32};
            buffer.frameCount = AudioStreamMixer::kBlockFrames;
            // The block just completed: its first sample played one block ago.
            buffer.pts = Uptime::now() - static_cast<double>(AudioStreamMixer::kBlockFrames) / kRate;
            const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
            buffer.data.assign(bytes, bytes + block.size() * sizeof(float));
            if (onSamples) onSamples(std::move(buffer));
        }
    }

    static void subscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self) {
        auto* d = static_cast<Impl*>(self);
        if (d->stopping) return;
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            d->closeStream(index);
            d->deliver();  // the others need not wait for it any more
            return;
        }
        // New or changed (moved, corked, uncorked): look at it again.
        pa_operation* op = pa_context_get_sink_input_info(c, index, &Impl::sinkInputInfo, d);
        if (op) pa_operation_unref(op);
    }
};

AudioCapturer::AudioCapturer(std::string server) : impl_(std::make_unique<Impl>()) {
    impl_->server = std::move(server);
}

AudioCapturer::~AudioCapturer() { stop(); }

bool AudioCapturer::start(SampleHandler onSamples, ErrorHandler onError, CaptureStreamError* error) {
    Impl& d = *impl_;
    if (d.loop) {
        if (error) *error = CaptureStreamError::make(CaptureStreamCode::attemptToStartStreamState, "already started");
        return false;
    }
    d.onSamples = std::move(onSamples);
    d.onError = std::move(onError);
    auto fail = [&](const std::string& text) {
        if (error) *error = CaptureStreamError::make(CaptureStreamCode::failedToStart, text);
        stop();
        return false;
    };

    d.loop = pa_threaded_mainloop_new();
    if (!d.loop) return fail("no sound-server loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvane");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    d.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(d.loop), "Orvane host audio", props);
    pa_proplist_free(props);
    if (!d.context) return fail("no sound-server context");
    pa_context_set_state_callback(d.context, &Impl::contextState, &d);
    if (pa_context_connect(d.context, d.server.empty() ? nullptr : d.server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail(std::string("sound server unreachable: ") + pa_strerror(pa_context_errno(d.context)));
    }
    pa_threaded_mainloop_lock(d.loop);
    if (pa_threaded_mainloop_start(d.loop) < 0) {
        pa_threaded_mainloop_unlock(d.loop);
        return fail("sound-server thread did not start");
    }
    while (true) {
        const pa_context_state_t state = pa_context_get_state(d.context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            const std::string text = std::string("sound server unreachable: ") + pa_strerror(pa_context_errno(d.context));
            pa_threaded_mainloop_unlock(d.loop);
            return fail(text);
        }
        pa_threaded_mainloop_wait(d.loop);
    }
    d.started = true;
    pa_context_set_subscribe_callback(d.context, &Impl::subscription, &d);
    if (pa_operation* op = pa_context_subscribe(d.context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
        pa_operation_unref(op);
    }
    if (pa_operation* op = pa_context_get_sink_input_info_list(d.context, &Impl::sinkInputInfo, &d)) {
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(d.loop);
    Log::info(kLog, "system audio capture started (own playback excluded, pid " + d.ownPid + ")");
    return true;
}

void AudioCapturer::stop() {
    Impl& d = *impl_;
    if (!d.loop) return;
    pa_threaded_mainloop_lock(d.loop);
    d.stopping = true;
    while (!d.streams.empty()) d.closeStream(d.streams.begin()->first);
    if (d.context) {
        pa_context_set_subscribe_callback(d.context, nullptr, nullptr);
        pa_context_set_state_callback(d.context, nullptr, nullptr);
        pa_context_disconnect(d.context);
    }
    pa_threaded_mainloop_unlock(d.loop);
    pa_threaded_mainloop_stop(d.loop);
    if (d.context) pa_context_unref(d.context);
    d.context = nullptr;
    pa_threaded_mainloop_free(d.loop);
    d.loop = nullptr;
    d.started = false;
    d.onSamples = nullptr;
    d.onError = nullptr;
}

int AudioCapturer::recordedStreamCount() const { return impl_->streamCount.load(); }

bool soundServerReachable(const std::string& server) {
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Orvane sound check");
    bool ready = false;
    if (context != nullptr &&
        pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            // One round of the loop, waiting at most 100 ms for the server.
            if (pa_mainloop_prepare(loop, 100'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
                break;
            }
        }
        pa_context_disconnect(context);
    }
    if (context != nullptr) pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
}
