#pragma once
// What the two views over the session's video show: the connecting/failed cover (name, status line,
// approval hint, spinner, Cancel or Close) and the curtain notice near the bottom edge. Pure
// functions over the session's published state (texts through the catalogue), main thread.

#include "CorvexAgent/Viewer/ViewerSession.h"

#include <optional>
#include <string>

struct SessionOverlayState {
    bool visible = true;       // hidden only once connected with a picture shown
    double fillOpacity = 1.0;  // a picture already there stays dimly visible
    std::string macName;
    std::string status;
    std::optional<std::string> hint;  // while the remote user must approve
    bool showsSpinner = false;
    std::string buttonTitle;

    static std::string defaultStatus(const ViewerPhase& phase);
    static SessionOverlayState make(const ViewerSession::Published& published);
};

namespace CurtainNoticeState {
// The warning text, when a connected high-performance session wishes the curtain and the host has not
// confirmed its screens covered; none otherwise.
std::optional<std::string> text(const ViewerSession::Published& published, const std::string& curtainStatusText);
}  // namespace CurtainNoticeState
