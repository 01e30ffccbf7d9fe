#include "CorvexKit/OpeningMessages.h"

#include "CorvexKit/MessageCodecs.h"

template <>
struct JsonFields<Hello> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("deviceName", r.deviceName);
        field("protocolVersion", r.protocolVersion);
        field("quality", r.quality);
        field("deviceID", r.deviceID);
        field("features", r.features);
        field("viewerNonce", r.viewerNonce);
        field("controlSessionID", r.controlSessionID);
    }
};

template <>
struct JsonFields<ServerHello> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("macDeviceID", r.macDeviceID);
        field("macName", r.macName);
        field("supportsHostProof", r.supportsHostProof);
    }
};

template <>
struct JsonFields<Enroll> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("deviceID", r.deviceID);
        field("deviceName", r.deviceName);
        field("publicKey", r.publicKey);
    }
};

template <>
struct JsonFields<EnrollResult> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("approved", r.approved);
        field("macPublicKey", r.macPublicKey);
    }
};

template <>
struct JsonFields<AuthChallenge> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("nonce", r.nonce);
        field("hostProof", r.hostProof);
    }
};

template <>
struct JsonFields<AuthResponse> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("hmac", r.hmac);
    }
};

template <>
struct JsonFields<AuthFailed> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("reason", r.reason);
        field("code", r.code);
    }
};

template <>
struct JsonFields<HelloAck> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("macName", r.macName);
        field("screenWidth", r.screenWidth);
        field("screenHeight", r.screenHeight);
        field("virtualDisplayActive", r.virtualDisplayActive);
        field("displays", r.displays);
        field("mediaToken", r.mediaToken);
        field("wolMAC", r.wolMAC);
        field("features", r.features);
        field("quicPort", r.quicPort);
        field("agentVersion", r.agentVersion);
        field("diagnosticLink", r.diagnosticLink);
        field("macFullscreenActive", r.macFullscreenActive);
        field("macFullscreenRequestID", r.macFullscreenRequestID);
        field("curtainStatus", r.curtainStatus);
    }
};

DEFINE_JSON_CODEC_FROM_FIELDS(Hello)
DEFINE_JSON_CODEC_FROM_FIELDS(ServerHello)
DEFINE_JSON_CODEC_FROM_FIELDS(Enroll)
DEFINE_JSON_CODEC_FROM_FIELDS(EnrollResult)
DEFINE_JSON_CODEC_FROM_FIELDS(AuthChallenge)
DEFINE_JSON_CODEC_FROM_FIELDS(AuthResponse)
DEFINE_JSON_CODEC_FROM_FIELDS(AuthFailed)
DEFINE_JSON_CODEC_FROM_FIELDS(HelloAck)
