#include "CorvexAgent/SessionWindow/SessionWindowWidget.h"

#include "CorvexAgent/SessionWindow/SessionHUDView.h"
#include "CorvexAgent/SessionWindow/SessionOverlayView.h"
#include "CorvexAgent/SessionWindow/VideoHostView.h"
#include "CorvexAgent/SessionWindow/ViewerInputView.h"
#include "CorvexAgent/Localization/L10n.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/X11/WindowSizeHints.h"

#include <QtGui/qguiapplication_platform.h>

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QWindow>

#include <cmath>

namespace {

// The toolkit's X connection; nullptr off X11 (the offscreen platform of the tests).
_XDisplay* toolkitDisplay() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// How often a resize drag is checked for its end, and how long other resizes settle before the
// window takes the remote's shape.
constexpr double kDragPoll = 0.05;
constexpr double kSnapSettle = 0.3;

}  // namespace

SessionWindowWidget::SessionWindowWidget(std::shared_ptr<SessionWindowSession> session, DispatchQueuePtr mainQueue,
                                         DispatchQueuePtr renderQueue, UserDefaults* languageSettings)
    : QWidget(nullptr), main_(mainQueue ? mainQueue : MainQueue::get()), languageSettings_(languageSettings) {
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

    // The window's own shortcuts (Super is ⌘). ⌃⌘F always stays here; the others act here only while
    // the toolbar's "send ⌘ shortcuts" is off (or the session is not connected): otherwise the input
    // view takes them for the remote first.
    addShortcut(QKeySequence(Qt::ControlModifier | Qt::MetaModifier | Qt::Key_F), [this] { toggleFullScreen(); });
    addShortcut(QKeySequence(Qt::MetaModifier | Qt::Key_W), [this] { close(); });
    addShortcut(QKeySequence(Qt::MetaModifier | Qt::Key_M), [this] { showMinimized(); });
    addShortcut(QKeySequence(Qt::MetaModifier | Qt::Key_Q), [this] {
        if (onQuit) onQuit();
    });

    if (toolkitDisplay()) {
        pointerHeld = [] { return WindowSizeHints::pointerButtonDown(toolkitDisplay()); };
    } else {
        pointerHeld = [] { return QGuiApplication::mouseButtons() != Qt::NoButton; };
    }

    if (languageSettings_) {
        // Told on the thread that changed the setting; the texts change on the main queue.
        QPointer<SessionWindowWidget> self(this);
        DispatchQueuePtr main = main_;
        languageObserver_ =
            languageSettings_->observe(std::string(L10n::kLanguageOverrideKey), [self, main](const std::string&) {
                main->async([self] {
                    if (self) self->retranslate();
                });
            });
    }

    layoutChildren();
    controller_->attach(this, videoView_->renderer());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
    inputView_->setFocus();
    settledSize_ = QWidget::size();
}

SessionWindowWidget::~SessionWindowWidget() {
    if (languageSettings_ && languageObserver_ != 0) languageSettings_->removeObserver(languageObserver_);
    if (dragWatch_) dragWatch_->cancel();
    if (aspectSnap_) aspectSnap_->cancel();
    controller_->detach();
}

void SessionWindowWidget::addShortcut(QKeySequence keys, std::function<void()> action) {
    auto* shortcut = new QShortcut(keys, this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, std::move(action));
}

void SessionWindowWidget::retranslate() {
    hud_->retranslate();
    notice_->refresh();
    overlay_->refresh();
}

PixelSize SessionWindowWidget::videoBackingPixels() const {
    const double scale = videoView_->devicePixelRatioF();
    return {std::round(videoView_->width() * scale), std::round(videoView_->height() * scale)};
}

double SessionWindowWidget::backingScale() const { return devicePixelRatioF(); }

bool SessionWindowWidget::isFullScreen() const { return windowState().testFlag(Qt::WindowFullScreen); }

// The window manager keeps the shape while the user drags an edge (the aspect range of the size hints);
// once a drag ends, or other resizes settle, the window is brought to the shape itself, following the
// side the user changed, for managers that ignore the hint.
void SessionWindowWidget::setAspectLock(std::optional<double> aspect) {
    if (aspect && !(*aspect > 0)) aspect.reset();
    aspectLock_ = aspect;
    settledSize_ = QWidget::size();
    if (!aspect && aspectSnap_) aspectSnap_->cancel();
    applyAspectHint();
}

void SessionWindowWidget::applyAspectHint() {
    _XDisplay* display = toolkitDisplay();
    if (!display || !windowHandle() || !testAttribute(Qt::WA_WState_Created)) return;
    // Full screen and maximised windows take the screen's shape.
    const bool keepShape = aspectLock_ && !isFullScreen() && !isMaximized();
    WindowSizeHints::setAspect(display, winId(), keepShape ? aspectLock_ : std::nullopt);
}

void SessionWindowWidget::watchResizeDrag() {
    QPointer<SessionWindowWidget> self(this);
    dragWatch_ = main_->asyncAfter(kDragPoll, [self] {
        if (!self) return;
        if (self->pointerHeld()) return self->watchResizeDrag();
        self->liveResize_ = false;
        // The shape first: the remote desktop is then told the final size once.
        self->snapToAspect();
        self->controller_->didEndLiveResize();
    });
}

void SessionWindowWidget::scheduleSnap() {
    if (aspectSnap_) aspectSnap_->cancel();
    QPointer<SessionWindowWidget> self(this);
    aspectSnap_ = main_->asyncAfter(kSnapSettle, [self] {
        if (self) self->snapToAspect();
    });
}

void SessionWindowWidget::snapToAspect() {
    if (!aspectLock_ || isFullScreen() || isMaximized() || controller_->transitioningFullscreen()) return;
    const double aspect = *aspectLock_;
    const QSize now = size();
    const QSize before = settledSize_.isValid() ? settledSize_ : now;
    settledSize_ = now;
    // Within a pixel of the shape (the manager kept it): nothing to do.
    if (std::abs(now.width() - now.height() * aspect) <= 1 || std::abs(now.height() - now.width() / aspect) <= 1) return;
    const double widthChange = std::abs(now.width() - before.width()) / double(std::max(1, before.width()));
    const double heightChange = std::abs(now.height() - before.height()) / double(std::max(1, before.height()));
    QSize target = now;
    if (heightChange > widthChange) {
        target.setWidth(std::max(minimumWidth(), int(std::lround(now.height() * aspect))));
    } else {
        target.setHeight(std::max(minimumHeight(), int(std::lround(now.width() / aspect))));
    }
    settledSize_ = target;
    if (target != now) resize(target);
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
    dialog->setDirectory(QDir::homePath());  // not the folder the program happened to start in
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
    // A resize while a button is held is the window manager's drag: it ends when the button comes up.
    if (!liveResize_ && isVisible() && !isFullScreen() && pointerHeld && pointerHeld()) {
        liveResize_ = true;
        if (aspectSnap_) aspectSnap_->cancel();
        watchResizeDrag();
    }
    controller_->didResize();
    // The toolkit rewrites the size hints with its own geometry changes.
    applyAspectHint();
    if (aspectLock_ && !liveResize_ && !isFullScreen()) scheduleSnap();
}

void SessionWindowWidget::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    } else if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow()) {
            controller_->didBecomeKey();
        } else {
            controller_->didResignKey();
        }
    } else if (event->type() == QEvent::WindowStateChange) {
        // Maximised or full screen, the window takes the screen's shape; back to normal, the remote's.
        applyAspectHint();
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
    // Showing writes the toolkit's size hints after this event: the aspect goes in once it is shown.
    QPointer<SessionWindowWidget> self(this);
    main_->async([self] {
        if (self) self->applyAspectHint();
    });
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
                                 DispatchQueuePtr renderQueue, UserDefaults* languageSettings)
    : widget_(new SessionWindowWidget(std::move(session), std::move(mainQueue), std::move(renderQueue), languageSettings)) {}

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
    auto window = std::make_unique<QtSessionWindow>(link, main_, render_, &defaults_);
    if (window->widget()) window->widget()->onQuit = hooks_.quit;
    return window;
}
