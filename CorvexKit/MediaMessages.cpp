#include "CorvexKit/MediaMessages.h"

#include "CorvexKit/MessageCodecs.h"

template <>
struct JsonFields<VideoConfig> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("vps", r.vps);
        field("sps", r.sps);
        field("pps", r.pps);
        field("width", r.width);
        field("height", r.height);
    }
};

template <>
struct JsonFields<AudioConfig> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("codec", r.codec);
        field("sampleRate", r.sampleRate);
        field("channels", r.channels);
        field("cookie", r.cookie);
    }
};

template <>
struct JsonFields<AudioControl> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("enabled", r.enabled);
    }
};

template <>
struct JsonFields<QualityRequest> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("maxFPS", r.maxFPS);
        field("bitrateMbps", r.bitrateMbps);
        field("maxLongEdge", r.maxLongEdge);
        field("adaptive", r.adaptive);
        field("audioCodecs", r.audioCodecs);
        field("chroma444", r.chroma444);
    }
};

template <>
struct JsonFields<ClientStats> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("decodeFPS", r.decodeFPS);
        field("flushes", r.flushes);
        field("rttMs", r.rttMs);
    }
};

template <>
struct JsonFields<CaptureAlive> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("alive", r.alive);
        field("encodeMs", r.encodeMs);
    }
};

template <>
struct JsonFields<CaptureError> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("reason", r.reason);
        field("kind", r.kind);
        field("detail", r.detail);
    }
};

DEFINE_JSON_CODEC_FROM_FIELDS(VideoConfig)
DEFINE_JSON_CODEC_FROM_FIELDS(AudioConfig)
DEFINE_JSON_CODEC_FROM_FIELDS(AudioControl)
DEFINE_JSON_CODEC_FROM_FIELDS(QualityRequest)
DEFINE_JSON_CODEC_FROM_FIELDS(ClientStats)
DEFINE_JSON_CODEC_FROM_FIELDS(CaptureAlive)
DEFINE_JSON_CODEC_FROM_FIELDS(CaptureError)
