#pragma once
// One viewer session's window: keeps the window's content in step with the session's published state,
// tells the session how many pixels the window offers (debounced, never during a full-screen
// transition), locks the window to the remote's aspect in the standard mode, shows and hides the
// toolbar by pointer activity, and decides what closing the window or the end of the session means.
// The Qt window (SessionWindowView) only reports its events and carries out what this decides.
//
// Main thread only. Owned (shared) by the window object the viewer coordinator holds; its work items
// and every callback it hands out hold it weakly. It holds the session (shared) and the view (plain
// pointer, detached by the owner before the view goes).

#include "CorvexAgent/SessionWindow/InputCapture.h"
#include "CorvexAgent/SessionWindow/SessionHUDModel.h"
#include "CorvexAgent/SessionWindow/SessionWindowSession.h"
#include "Platform/Core/DispatchQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the controller needs of its window.
class SessionWindowView {
public:
    virtual ~SessionWindowView() = default;
    // The video area in device pixels, each side rounded to a whole number.
    virtual PixelSize videoBackingPixels() const = 0;
    virtual double backingScale() const = 0;
    virtual bool isFullScreen() const = 0;
    virtual bool inLiveResize() const = 0;
    // Keep the content at this width ÷ height while resized; none resizes freely.
    virtual void setAspectLock(std::optional<double> aspect) = 0;
    virtual void setTitle(const std::string& title) = 0;
    // The remote cursor's shape name ("arrow", "iBeam", ...), shown over the video.
    virtual void setCursorShape(const std::string& name) = 0;
    virtual void setOverlayVisible(bool visible) = 0;
    virtual void toggleFullScreen() = 0;
    virtual void close() = 0;
    // Shows the file chooser; `done` gets the chosen files (empty when cancelled).
    virtual void chooseFiles(std::function<void(std::vector<std::string>)> done) = 0;
    virtual void focusInput() = 0;
    // The published state or the toolbar model changed: redraw toolbar, overlay and notice.
    virtual void refresh() = 0;
};

class SessionWindowController : public std::enable_shared_from_this<SessionWindowController> {
public:
    static std::shared_ptr<SessionWindowController> create(std::shared_ptr<SessionWindowSession> session,
                                                           std::shared_ptr<InputCapture> input,
                                                           DispatchQueuePtr mainQueue);
    ~SessionWindowController();

    // The first window content size in points for the main screen's visible size (none: no screen).
    static PixelSize initialContentSize(std::optional<PixelSize> visibleFrame);

    // Connects the view: subscribes to the session, sets its end handler, lends it `surface`, and
    // pushes the window's size once. `surface` may be null (nothing drawn).
    void attach(SessionWindowView* view, std::shared_ptr<VideoSurface> surface);
    // The view is going away: no more calls into it.
    void detach();

    SessionWindowSession& session() { return *session_; }
    SessionHUDModel& hudModel() { return hudModel_; }
    InputCapture& input() { return *input_; }
    SessionHUDActions makeActions();
    // The overlay's Cancel/Close.
    void cancel();

    // Window events.
    void didResize();
    void didEndLiveResize();
    void didChangeBackingProperties();
    void willEnterFullScreen();
    void didEnterFullScreen();
    void didFailToEnterFullScreen();
    void willExitFullScreen();
    void didExitFullScreen();
    void didFailToExitFullScreen();
    void didBecomeKey();
    void didResignKey();
    void willClose();

    // Pointer activity over the input view (y down from the top; (−1, −1) when the pointer left).
    // Near the top it shows the toolbar; elsewhere the toolbar hides after a rest. A toast hangs
    // under the toolbar, so a toast brings a hidden toolbar out, which stays while the toast shows
    // and hides after it unless pinned, hovered or the pointer is near the top: a notice from the
    // host while the user types, the pointer at rest, is seen.
    void noteMouseActivity(ViewPoint point);

    bool transitioningFullscreen() const { return transitioningFullscreen_; }

    static constexpr double kResizePushDelay = 0.4;
    static constexpr double kLiveResizePushDelay = 0.25;
    static constexpr double kQuickPushDelay = 0.1;
    static constexpr double kHUDZone = 90;  // points from the top that show the toolbar
    static constexpr double kHUDHideAfterLeave = 1.0;
    static constexpr double kHUDHideAfterRest = 2.5;

private:
    SessionWindowController(std::shared_ptr<SessionWindowSession> session, std::shared_ptr<InputCapture> input,
                            DispatchQueuePtr mainQueue);
    void bind();
    void apply(bool first);
    void applyAspectLock();
    void pushDesktopNow();
    void scheduleDesktopPush(double after);
    void cancelDesktopPush();
    void scheduleHUDHide(double after);
    void hudModelChanged();
    void pickFilesToSend();
    void sessionEnded();

    std::shared_ptr<SessionWindowSession> session_;
    std::shared_ptr<InputCapture> input_;
    DispatchQueuePtr main_;
    SessionWindowView* view_ = nullptr;
    SessionHUDModel hudModel_;
    int sessionObserver_ = 0;
    int hudObserver_ = 0;
    WorkItemPtr hudHideWork_;
    WorkItemPtr desktopPushWork_;
    bool transitioningFullscreen_ = false;
    bool closingFromSession_ = false;
    bool closed_ = false;
    bool wasHovering_ = false;
    // The pointer is over the window's top band (the toolbar's zone), so the toolbar stays.
    bool pointerNearTop_ = false;

    // The values the rules last saw, so each rule runs on a change of its own value.
    struct Seen {
        double aspect = 0;
        ViewerSessionMode mode = ViewerSessionMode::highPerformance;
        std::string cursorShape;
        std::string macName;
        ViewerPhase phase;
        bool videoReady = false;
        std::optional<std::string> toast;
    };
    std::optional<Seen> seen_;
};
