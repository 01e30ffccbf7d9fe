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

#include <QPointer>
#include <QTimer>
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
    SessionWindowWidget(std::shared_ptr<SessionWindowSession> session, DispatchQueuePtr mainQueue,
                        DispatchQueuePtr renderQueue);
    ~SessionWindowWidget() override;

    SessionWindowController& controller() { return *controller_; }
    VideoHostView* videoView() const { return videoView_; }
    ViewerInputView* inputView() const { return inputView_; }
    SessionHUDView* hudView() const { return hud_; }
    SessionOverlayView* overlayView() const { return overlay_; }
    CurtainNotice* curtainNotice() const { return notice_; }
    // Called once when the window is about to close (after the controller handled it).
    std::function<void()> onWillClose;

    // SessionWindowView.
    PixelSize videoBackingPixels() const override;
    double backingScale() const override;
    bool isFullScreen() const override;
    bool inLiveResize() const override { return false; }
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
    void snapToAspect();

    std::shared_ptr<SessionWindowController> controller_;
    VideoHostView* videoView_ = nullptr;
    ViewerInputView* inputView_ = nullptr;
    SessionHUDView* hud_ = nullptr;
    CurtainNotice* notice_ = nullptr;
    SessionOverlayView* overlay_ = nullptr;
    std::optional<double> aspectLock_;
    QTimer aspectSnap_;
    bool wasFullScreen_ = false;
    bool closing_ = false;
    bool screenHooked_ = false;
};

// The coordinator's handle on one session window.
class QtSessionWindow final : public SessionWindow {
public:
    QtSessionWindow(std::shared_ptr<SessionWindowSession> session, DispatchQueuePtr mainQueue,
                    DispatchQueuePtr renderQueue);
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
    };
    QtSessionWindowFactory(UserDefaults& defaults, DispatchQueuePtr mainQueue, Hooks hooks = {});
    std::unique_ptr<SessionWindow> makeWindow(const std::shared_ptr<ViewerSession>& session) override;

private:
    UserDefaults& defaults_;
    DispatchQueuePtr main_;
    DispatchQueuePtr render_;
    Hooks hooks_;
};
