#include "CorvexAgent/Capture/VideoSendWindow.h"

#include <cmath>

std::optional<VideoSendWindow::Ticket> VideoSendWindow::begin(bool keyframe) {
    if (pendingOn(route) >= limit) {
        needsKeyframe = true;
        // A refused key frame was the answer to the last recovery request; allow a new one.
        if (keyframe) requestedKeyframe = false;
        return std::nullopt;
    }
    if (needsKeyframe && !keyframe) return std::nullopt;
    if (keyframe) {
        needsKeyframe = false;
        requestedKeyframe = false;
    }
    ++pending[route];
    return Ticket{route, revision};
}

bool VideoSendWindow::complete(const Ticket& ticket) {
    auto it = pending.find(ticket.route);
    if (it != pending.end()) {
        if (it->second > 1) {
            --it->second;
        } else {
            pending.erase(it);
        }
    }
    return ticket.revision == revision;
}

void VideoSendWindow::resetForCaptureStart(int fps) {
    needsKeyframe = true;
    requestedKeyframe = false;
    limit = limitForFrameRate(fps);
}

void VideoSendWindow::setRoute(RouteID newRoute) {
    if (newRoute == route) return;
    route = newRoute;
    ++revision;
    needsKeyframe = true;
    requestedKeyframe = false;
}

bool VideoSendWindow::takeRecoveryKeyframeRequest(double now) {
    if (!needsKeyframe || !hasRoom()) return false;
    if (requestedKeyframe && now - requestedAt < requestAgainAfter) return false;
    requestedKeyframe = true;
    requestedAt = now;
    return true;
}

int VideoSendWindow::pendingOn(RouteID r) const {
    auto it = pending.find(r);
    return it == pending.end() ? 0 : it->second;
}

int VideoSendWindow::limitForFrameRate(int fps) {
    const auto rounded = static_cast<int>(std::round(0.066 * fps));  // std::round: halves away from zero
    if (rounded < 5) return 4;
    return rounded > 8 ? 8 : rounded;
}
