#pragma once
// Bounds the encoded video frames handed to the network whose send has not completed, per video
// route (the connection carrying video now). When a route is full a frame is refused and only a key
// frame may pass afterwards, so the viewer never decodes deltas against a picture it did not get.
//
// A value owned by the host session and used only on its queue ("corvex.server"); send completions
// hop onto that queue before calling complete().

#include <cstdint>
#include <map>
#include <optional>

class VideoSendWindow {
public:
    // The identity of a connection; the window never dereferences or retains it.
    using RouteID = uintptr_t;

    struct Ticket {
        RouteID route = 0;
        int64_t revision = 0;
    };

    VideoSendWindow() = default;
    explicit VideoSendWindow(RouteID controlConnection) : route(controlConnection) {}

    // A ticket when the frame may be sent now, none when it must be dropped.
    [[nodiscard]] std::optional<Ticket> begin(bool keyframe);

    // Called exactly once per ticket when its send finished, successfully or not. True when the
    // ticket belongs to the current revision (the completion still counts for the live stream).
    bool complete(const Ticket& ticket);

    // A new capture attempt: wait for its key frame, and size the window from its frame rate.
    void resetForCaptureStart(int fps);

    // The session's current video route; a different identity starts a new revision.
    void setRoute(RouteID newRoute);

    // Whether the session should ask the capture engine for a recovery key frame now (`now`: seconds
    // of uptime); when true the request is recorded as made. A request whose key frame has not been
    // admitted after requestAgainAfter is made again: a lost one (a key frame the session could not
    // send, a request that reached an encoder being replaced) would otherwise keep every delta
    // refused until the encoder's periodic key frame, seconds of a frozen picture.
    [[nodiscard]] bool takeRecoveryKeyframeRequest(double now);

    int pendingOn(RouteID r) const;
    bool hasRoom() const { return pendingOn(route) < limit; }

    // round(0.066 × fps), half away from zero, at least 4 and at most 8: about 66 ms of frames.
    static int limitForFrameRate(int fps);

    RouteID route = 0;
    int64_t revision = 0;
    std::map<RouteID, int> pending;  // a route is present only while its count is at least 1
    bool needsKeyframe = false;
    bool requestedKeyframe = false;
    double requestedAt = 0;
    int limit = 4;
    static constexpr double requestAgainAfter = 1.0;
};
