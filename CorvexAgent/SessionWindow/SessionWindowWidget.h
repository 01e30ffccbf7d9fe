#pragma once
// The Qt window of one viewer session: stacks the video view, the input view, the toolbar, the
// curtain notice and the connecting overlay, reports its events (resize, full screen, activation,
// screen change, close) to its SessionWindowController and carries out what the controller decides.
// QtSessionWindow is what the viewer coordinator holds; QtSessionWindowFactory makes one per session.
//
// Main thread. QtSessionWindow owns the widget and the controller; the widget owns its child views
// (Qt parent); the controller holds the widget as its SessionWindowView until the window goes.

#include "CorvexAgent/SessionWindow/SessionWindowController.h"
#include "CorvexAgent/Viewer/ViewerCoordinator.h"

#include <QKeySequence>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class CurtainNotice;
class SessionHUDView;
class SessionOverlayView;
class VideoHostView;
class ViewerInputView;
class UserDefaults;

class SessionWindowWidget final : public QWidget, public SessionWindowView {
public:
    // `languageSettings`: the settings that hold the interface language; the window's texts follow
    // every change of it (none: they follow only Qt's language-change event).
    SessionWindowWidget(std::shared_ptr<SessionWindowSession> session, DispatchQueuePtr mainQueue,
                        DispatchQueuePtr renderQueue, UserDefaults* languageSettings = nullptr);
    ~SessionWindowWidget() override;

    SessionWindowController& controller() { return *controller_; }
    VideoHostView* videoView() const { return videoView_; }
    ViewerInputView* inputView() const { return inputView_; }
    SessionHUDView* hudView() const { return hud_; }
    SessionOverlayView* overlayView() const { return overlay_; }
    CurtainNotice* curtainNotice() const { return notice_; }
    // Called once when the window is about to close (after the controller handled it).
    std::function<void()> onWillClose;
    // The window's quit shortcut (Super+Q while shortcuts stay local): ends the program.
    std::function<void()> onQuit;
    // Whether a pointer button is held anywhere on the screen: during a window manager's resize drag
    // the window sees no button events. The X server's answer on X11; tests replace it.
    std::function<bool()> pointerHeld;
    // Every text of the window (toolbar, overlays) again, in the current interface language.
    void retranslate();

    // SessionWindowView.
    PixelSize videoBackingPixels() const override;
    double backingScale() const override;
    bool isFullScreen() const override;
    bool inLiveResize() const override { return liveResize_; }
    void setAspectLock(std::optional<double> aspect) override;
    void setTitle(const std::string& title) override;
    void setCursorShape(const std::string& name) override;
    void setOverlayVisible(bool visible) override;
    void toggleFullScreen() override;
    void close() override;
    void chooseFiles(std::function<void(std::vector<std::string>)> done) override;
    void focusInput() override;
    void refresh() override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void layoutChildren();
    void addShortcut(QKeySequence keys, std::function<void()> action);
    // Tells the window manager the aspect to keep while the user resizes (X11 only).
    void applyAspectHint();
    void watchResizeDrag();
    void scheduleSnap();
    void snapToAspect();

    std::shared_ptr<SessionWindowController> controller_;
    VideoHostView* videoView_ = nullptr;
    ViewerInputView* inputView_ = nullptr;
    SessionHUDView* hud_ = nullptr;
    CurtainNotice* notice_ = nullptr;
    SessionOverlayView* overlay_ = nullptr;
    DispatchQueuePtr main_;
    std::optional<double> aspectLock_;
    QSize settledSize_;  // the size after the last resize gesture, to tell which side the user dragged
    bool liveResize_ = false;
    WorkItemPtr dragWatch_;
    WorkItemPtr aspectSnap_;
    UserDefaults* languageSettings_ = nullptr;
    int languageObserver_ = 0;
    bool wasFullScreen_ = false;
    bool closing_ = false;
    bool screenHooked_ = false;
};

// The coordinator's handle on one session window.
class QtSessionWindow final : public SessionWindow {
public:
    QtSessionWindow(std::shared_ptr<SessionWindowSession> session, DispatchQueuePtr mainQueue,
                    DispatchQueuePtr renderQueue, UserDefaults* languageSettings = nullptr);
    ~QtSessionWindow() override;

    bool hasWindow() const override { return widget_ != nullptr; }
    void present() override;
    void setWillClose(std::function<void()> handler) override;
    SessionWindowWidget* widget() const { return widget_; }

private:
    QPointer<SessionWindowWidget> widget_;
};

// Makes the program's session windows: each wraps the session for the window, with the settings the
// toolbar reads and the file and clipboard hooks of the transfer side.
class QtSessionWindowFactory final : public SessionWindowFactory {
public:
    struct Hooks {
        std::function<void(const std::shared_ptr<ViewerSession>&, const std::vector<std::string>&)> sendFiles;
        std::function<void(const std::shared_ptr<ViewerSession>&)> sendClipboard;
        std::function<void()> quit;  // the program's quit, for the windows' quit shortcut
    };
    QtSessionWindowFactory(UserDefaults& defaults, DispatchQueuePtr mainQueue, Hooks hooks = {});
    std::unique_ptr<SessionWindow> makeWindow(const std::shared_ptr<ViewerSession>& session) override;

private:
    UserDefaults& defaults_;
    DispatchQueuePtr main_;
    DispatchQueuePtr render_;
    Hooks hooks_;
};
