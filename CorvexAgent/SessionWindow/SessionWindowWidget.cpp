#include "CorvexAgent/SessionWindow/SessionWindowWidget.h"

#include "CorvexAgent/SessionWindow/SessionHUDView.h"
#include "CorvexAgent/SessionWindow/SessionOverlayView.h"
#include "CorvexAgent/SessionWindow/VideoHostView.h"
#include "CorvexAgent/SessionWindow/ViewerInputView.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QWindow>

#include <cmath>

SessionWindowWidget::SessionWindowWidget(std::shared_ptr<SessionWindowSession> session, DispatchQueuePtr mainQueue,
                                         DispatchQueuePtr renderQueue)
    : QWidget(nullptr) {
    setAttribute(Qt::WA_DeleteOnClose, false);  // the coordinator's handle decides the window's life
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);
    setMinimumSize(480, 300);
    std::optional<PixelSize> visible;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        visible = PixelSize{double(screen->availableSize().width()), double(screen->availableSize().height())};
    }
    const PixelSize size = SessionWindowController::initialContentSize(visible);
    resize(int(size.width), int(size.height));

    // Later children lie on top: video, input, toolbar, curtain notice, overlay.
    videoView_ = new VideoHostView(renderQueue, mainQueue, this);
    inputView_ = new ViewerInputView(mainQueue, this);
    controller_ = SessionWindowController::create(session, inputView_->capture(), mainQueue);
    hud_ = new SessionHUDView(session, controller_->hudModel(), controller_->makeActions(), this);
    notice_ = new CurtainNotice(session, this);
    std::weak_ptr<SessionWindowController> weak = controller_;
    overlay_ = new SessionOverlayView(session, [weak] {
        if (auto c = weak.lock()) c->cancel();
    }, this);

    // ⌃⌘F stays with this window: the input view does not take it as a remote shortcut.
    auto* fullScreen = new QShortcut(QKeySequence(Qt::ControlModifier | Qt::MetaModifier | Qt::Key_F), this);
    fullScreen->setContext(Qt::WindowShortcut);
    connect(fullScreen, &QShortcut::activated, this, [this] { toggleFullScreen(); });

    aspectSnap_.setSingleShot(true);
    aspectSnap_.setInterval(300);
    connect(&aspectSnap_, &QTimer::timeout, this, [this] { snapToAspect(); });

    layoutChildren();
    controller_->attach(this, videoView_->renderer());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
    inputView_->setFocus();
}

SessionWindowWidget::~SessionWindowWidget() { controller_->detach(); }

PixelSize SessionWindowWidget::videoBackingPixels() const {
    const double scale = videoView_->devicePixelRatioF();
    return {std::round(videoView_->width() * scale), std::round(videoView_->height() * scale)};
}

double SessionWindowWidget::backingScale() const { return devicePixelRatioF(); }

bool SessionWindowWidget::isFullScreen() const { return windowState().testFlag(Qt::WindowFullScreen); }

// X11 has no content aspect hint that survives the toolkit rewriting the size hints, so the window is
// brought back to the remote's shape shortly after the user stops resizing it.
void SessionWindowWidget::setAspectLock(std::optional<double> aspect) {
    aspectLock_ = aspect;
    if (!aspect) aspectSnap_.stop();
}

void SessionWindowWidget::snapToAspect() {
    if (!aspectLock_ || !(*aspectLock_ > 0) || isFullScreen() || isMaximized() || controller_->transitioningFullscreen()) {
        return;
    }
    const int h = std::max(minimumHeight(), int(std::lround(width() / *aspectLock_)));
    if (h != height()) resize(width(), h);
}

void SessionWindowWidget::setTitle(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

void SessionWindowWidget::setCursorShape(const std::string& name) { inputView_->setCursorShapeName(name); }

void SessionWindowWidget::setOverlayVisible(bool visible) {
    overlay_->setVisible(visible);
    if (visible) overlay_->raise();
}

void SessionWindowWidget::toggleFullScreen() {
    if (isFullScreen()) {
        controller_->willExitFullScreen();
        showNormal();
    } else {
        controller_->willEnterFullScreen();
        showFullScreen();
    }
}

void SessionWindowWidget::close() { QWidget::close(); }

void SessionWindowWidget::chooseFiles(std::function<void(std::vector<std::string>)> done) {
    auto* dialog = new QFileDialog(this);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::finished, this, [dialog, done = std::move(done)](int result) {
        std::vector<std::string> files;
        if (result == QDialog::Accepted) {
            for (const QString& f : dialog->selectedFiles()) files.push_back(f.toStdString());
        }
        done(files);
    });
    dialog->open();
}

void SessionWindowWidget::focusInput() { inputView_->setFocus(Qt::ActiveWindowFocusReason); }

void SessionWindowWidget::refresh() {
    hud_->refresh();
    notice_->refresh();
    overlay_->refresh();
}

void SessionWindowWidget::layoutChildren() {
    for (QWidget* w : {static_cast<QWidget*>(videoView_), static_cast<QWidget*>(inputView_),
                       static_cast<QWidget*>(overlay_)}) {
        w->setGeometry(rect());
    }
    hud_->place();
    notice_->place();
}

void SessionWindowWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutChildren();
    controller_->didResize();
    if (aspectLock_ && !isFullScreen()) aspectSnap_.start();
}

void SessionWindowWidget::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow()) {
            controller_->didBecomeKey();
        } else {
            controller_->didResignKey();
        }
    } else if (event->type() == QEvent::WindowStateChange) {
        const bool fullScreen = isFullScreen();
        if (fullScreen == wasFullScreen_) return;
        wasFullScreen_ = fullScreen;
        // A change the window manager made on its own has no "will" of ours before it.
        if (fullScreen) {
            if (!controller_->transitioningFullscreen()) controller_->willEnterFullScreen();
            controller_->didEnterFullScreen();
        } else {
            if (!controller_->transitioningFullscreen()) controller_->willExitFullScreen();
            controller_->didExitFullScreen();
        }
    }
}

void SessionWindowWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!screenHooked_ && windowHandle()) {
        screenHooked_ = true;
        std::weak_ptr<SessionWindowController> weak = controller_;
        connect(windowHandle(), &QWindow::screenChanged, this, [weak] {
            if (auto c = weak.lock()) c->didChangeBackingProperties();
        });
    }
}

void SessionWindowWidget::closeEvent(QCloseEvent* event) {
    event->accept();
    if (closing_) return;
    closing_ = true;
    controller_->willClose();
    if (onWillClose) {
        auto handler = std::move(onWillClose);
        onWillClose = nullptr;
        handler();
    }
}

QtSessionWindow::QtSessionWindow(std::shared_ptr<SessionWindowSession> session, DispatchQueuePtr mainQueue,
                                 DispatchQueuePtr renderQueue)
    : widget_(new SessionWindowWidget(std::move(session), std::move(mainQueue), std::move(renderQueue))) {}

QtSessionWindow::~QtSessionWindow() { delete widget_.data(); }

void QtSessionWindow::present() {
    if (!widget_) return;
    widget_->show();
    widget_->raise();
    widget_->activateWindow();
}

void QtSessionWindow::setWillClose(std::function<void()> handler) {
    if (widget_) widget_->onWillClose = std::move(handler);
}

QtSessionWindowFactory::QtSessionWindowFactory(UserDefaults& defaults, DispatchQueuePtr mainQueue, Hooks hooks)
    : defaults_(defaults), main_(std::move(mainQueue)), render_(DispatchQueue::create("orvane.viewer.render")),
      hooks_(std::move(hooks)) {}

std::unique_ptr<SessionWindow> QtSessionWindowFactory::makeWindow(const std::shared_ptr<ViewerSession>& session) {
    auto link = std::make_shared<ViewerSessionLink>(session, defaults_);
    std::weak_ptr<ViewerSession> weak = session;
    if (hooks_.sendFiles) {
        link->sendFilesHook = [send = hooks_.sendFiles, weak](const std::vector<std::string>& paths) {
            if (auto s = weak.lock()) send(s, paths);
        };
    }
    if (hooks_.sendClipboard) {
        link->sendClipboardHook = [send = hooks_.sendClipboard, weak] {
            if (auto s = weak.lock()) send(s);
        };
    }
    return std::make_unique<QtSessionWindow>(link, main_, render_);
}
