#pragma once
// The parts that every view of one live viewer session shows (the sidebar's card, the popover's
// row): the state dot (busy until the first picture, then ready), the rates line and a Disconnect
// button, kept current with the session's published state in place, so that a press on the button
// survives the once-a-second rates and the busy ring keeps its beat. The owning view places the
// widgets and may follow further published fields through `more`.
//
// Main thread. A member of the view it serves; the widgets belong to that view once placed. It holds
// the session weakly and stops observing it when destroyed.

#include "CorvexAgent/UI/OVComponents.h"
#include "CorvexAgent/Viewer/ViewerSession.h"

#include <functional>
#include <memory>

class LiveSessionParts {
public:
    LiveSessionParts(const std::shared_ptr<ViewerSession>& session, const QColor& statsColor);
    ~LiveSessionParts();
    LiveSessionParts(const LiveSessionParts&) = delete;
    LiveSessionParts& operator=(const LiveSessionParts&) = delete;

    // Shows the session's state now and after each of its publishes, calling `more` each time.
    void follow(std::function<void(const ViewerSession::Published&)> more = {});

    std::shared_ptr<ViewerSession> session() const { return session_.lock(); }
    OVStatusDot* dot() const { return dot_; }
    QLabel* stats() const { return stats_; }
    OVSecondaryButton* disconnectButton() const { return disconnect_; }

private:
    void refresh();

    std::weak_ptr<ViewerSession> session_;
    OVStatusDot* dot_;
    QLabel* stats_;
    OVSecondaryButton* disconnect_;
    std::function<void(const ViewerSession::Published&)> more_;
    int token_ = 0;
};
