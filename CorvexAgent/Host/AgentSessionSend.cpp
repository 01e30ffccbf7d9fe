// The way of encoded video frames and audio packets from the capture to the wire: admission through
// the send window, the route (QUIC media, else TCP media, else control), completion bookkeeping for
// the adaptation, recovery key frames, and the one-time signal that our virtual display was
// streamed. Runs on the server queue; send completions arrive there because the session's
// connections were started on it.

#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexKit/MacHighPerformance.h"
#include "CorvexKit/WireFrame.h"

const ConnectionPtr& AgentSession::mediaRoute() const {
    // QUIC media comes first once it exists; then the TCP media connection; then control.
    return videoRoute();
}

void AgentSession::describeVideoStream(const VideoConfig& config) {
    videoConfig_ = config;
    const ConnectionPtr& route = mediaRoute();
    if (!route) return;
    describedRoute_ = route;
    sendControl(config, route, nullptr);
}

void AgentSession::sendVideo(const Bytes& wireData, bool isKeyframe) {
    if (closed_) return;
    // A route the stream was not described on (a media connection that came or went since) gets the
    // description ahead of the key frame it starts with; a frame that relies on earlier ones waits.
    if (const ConnectionPtr& route = mediaRoute(); videoConfig_ && route && describedRoute_.lock() != route) {
        if (!isKeyframe) {
            if (capture_) capture_->requestKeyframe();
            return;
        }
        describeVideoStream(*videoConfig_);
    }
    const auto ticket = videoWindow_.begin(isKeyframe);
    if (!ticket) {
        ++windowDropped_;
        requestRecoveryKeyframeIfNeeded();
        evaluateAdaptation();
        return;
    }
    const int64_t generation = captureGeneration_;
    ConnectionPtr route = mediaRoute();
    ++windowSent_;
    ++framesSentTotal_;
    evaluateAdaptation();
    if (closed_ || !route) return;  // the adaptation may have restarted or ended capture
    const double sentAt = queue_->now();

    std::optional<uint32_t> outputDisplay;
    if (isKeyframe && reportedOutputFrameGeneration_ != generation && MacHighPerformance::isSupported(clientFeatures_) &&
        allowsHardwareBlanking_ && capture_) {
        if (auto active = capture_->activeGeometry()) outputDisplay = active->id;
    }

    auto weakSelf = weak();
    route->send(wireData, [weakSelf, ticket = *ticket, generation, isKeyframe, outputDisplay,
                           sentAt](const std::optional<NetError>& error) {
        auto self = weakSelf.lock();
        if (!self) return;
        const bool current = self->videoWindow_.complete(ticket);
        if (self->closed_) return;
        self->requestRecoveryKeyframeIfNeeded();
        if (!current || generation != self->captureGeneration_) return;
        if (!error && isKeyframe) self->usage_.usable(self->controlSessionID_, self->queue_->now());
        if (!error && outputDisplay && self->reportedOutputFrameGeneration_ != generation &&
            self->environment_.virtualDisplayID && self->environment_.virtualDisplayID() == outputDisplay &&
            self->environment_.isOwnedVirtual && self->environment_.isOwnedVirtual(*outputDisplay)) {
            self->reportedOutputFrameGeneration_ = generation;
            const uint32_t display = *outputDisplay;
            self->environment_.mainQueue->async([weakSelf, display] {
                auto session = weakSelf.lock();
                if (session && AgentSession::current() == session) VirtualDisplayControl::didSendVirtualFrame(display, session);
            });
        }
        self->windowSendLatency_ += self->queue_->now() - sentAt;
        ++self->windowLatencySamples_;
    });
}

void AgentSession::requestRecoveryKeyframeIfNeeded() {
    if (!capture_) return;
    if (videoWindow_.takeRecoveryKeyframeRequest(queue_->now())) capture_->requestKeyframe();
}

void AgentSession::refreshVideoRoute() {
    const auto& route = mediaRoute();
    videoWindow_.setRoute(reinterpret_cast<VideoSendWindow::RouteID>(route.get()));
    requestRecoveryKeyframeIfNeeded();
}

void AgentSession::sendAudioPacket(const AudioFramePacket& packet) {
    if (audioMuted_ || closed_) return;
    const auto& route = mediaRoute();
    if (!route) return;
    WireFrame frame{WireKind::audioFrame, packet.encoded()};
    route->send(frame.encoded(), [](const std::optional<NetError>&) {});
}
