#include "CorvexAgent/Shell/QtShellUI.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/AppVersion.h"
#include "CorvexAgent/Shell/PanelState.h"
#include "CorvexAgent/UI/OVSymbol.h"
#include "CorvexAgent/Viewer/ViewerCoordinator.h"
#include "Platform/Core/Log.h"
#include "Platform/Qt/StatusAreaWatch.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

// A click on the tray icon while the popover is open first closes the popover (the popup takes
// every press outside itself), then arrives as the icon's activation: within this many
// milliseconds it only confirms the close.
constexpr qint64 kReopenGuardMs = 300;

QWidget* makeBasicPanelView(PanelState& panel, std::function<void()> openMain, QWidget* parent);

}  // namespace

// The popover window: a frameless popup that closes on a press outside it and on Escape, which it
// swallows; every other key goes to the content.
class QtShellUI::Popover : public QWidget {
public:
    Popover() : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
        setAttribute(Qt::WA_DeleteOnClose, false);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // The popover keeps a light look whatever the desktop's theme.
        QPalette light = palette();
        light.setColor(QPalette::Window, QColor(0xFF, 0xFF, 0xFF));
        light.setColor(QPalette::WindowText, QColor(0x1D, 0x1D, 0x1F));
        setPalette(light);
        setAutoFillBackground(true);
    }
    void setContent(QWidget* content) {
        layout()->addWidget(content);
        adjustSize();
    }
    bool closedJustNow() const { return closed_.isValid() && closed_.elapsed() < kReopenGuardMs; }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            close();
            event->accept();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        closed_.start();
        QWidget::hideEvent(event);
    }

private:
    QElapsedTimer closed_;
};

QtShellUI::QtShellUI(std::shared_ptr<ShellContentFactory> content) : content_(std::move(content)) {}

QtShellUI::~QtShellUI() {
    if (tray_) tray_->hide();
}

void QtShellUI::attach(PanelState& panel, std::shared_ptr<ViewerCoordinator> viewer,
                       std::function<void(std::optional<MainSection>)> openMain,
                       std::function<void(const PairedMac&)> connectRecent) {
    panel_ = &panel;
    viewer_ = std::move(viewer);
    openMain_ = std::move(openMain);
    connectRecent_ = std::move(connectRecent);
}

QPixmap QtShellUI::statusIcon(int pixels) {
    // The program's own icon: a white arrow on the brand's red tile, which tray areas light or dark
    // both show clearly (they do not tint icons to their own colours).
    return OVAppIcon::pixmap(pixels);
}

bool QtShellUI::setupStatusItem(StatusItemActions actions) {
    actions_ = std::move(actions);
    popover_ = std::make_unique<Popover>();
    if (content_ && panel_ && viewer_) {
        auto openMain = openMain_;
        Popover* popover = popover_.get();
        auto closeThenOpen = [popover, openMain](std::optional<MainSection> section) {
            popover->close();
            if (openMain) openMain(section);
        };
        auto connectRecent = connectRecent_;
        auto closeThenConnect = [popover, connectRecent](const PairedMac& mac) {
            popover->close();
            if (connectRecent) connectRecent(mac);
        };
        if (QWidget* content = content_->makePopoverContent(*panel_, *viewer_, closeThenOpen, closeThenConnect,
                                                              popover_.get()))
            popover_->setContent(content);
    }
    if (panel_ && popover_->layout()->count() == 0) {
        Popover* popover = popover_.get();
        auto openMain = openMain_;
        popover_->setContent(makeBasicPanelView(*panel_, [popover, openMain] {
            popover->close();
            if (openMain) openMain(std::nullopt);
        }, popover_.get()));
    }
    // Laid out now so that the first opening already has its final size.
    popover_->ensurePolished();
    popover_->adjustSize();

    if (addTrayIcon()) return true;
    watchForTray();
    return false;
}

void QtShellUI::watchForTray() {
    trayWatch_ = std::make_unique<StatusAreaWatch>([this] {
        if (!addTrayIcon()) return;
        Log::info("Shell", "a status area appeared; the status icon is in it");
        // The watch is calling: it goes once its event is handled.
        QTimer::singleShot(0, qApp, [done = trayWatch_.release()] { delete done; });
        if (actions_.appeared) actions_.appeared();
    });
    if (!trayWatch_->watching()) trayWatch_.reset();
}

bool QtShellUI::addTrayIcon() {
    if (tray_) return true;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    tray_ = std::make_unique<QSystemTrayIcon>();
    QIcon icon;
    for (int pixels : {18, 36, 54}) icon.addPixmap(statusIcon(pixels));
    tray_->setIcon(icon);
    tray_->setToolTip("Orvane");
    auto toggle = actions_.togglePopover;
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [toggle](QSystemTrayIcon::ActivationReason reason) {
        if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && toggle) toggle();
    });
    if (trayMenu_) tray_->setContextMenu(trayMenu_.get());
    tray_->show();
    return true;
}

void QtShellUI::setStatusTitle(const std::string& title) {
    // A tray icon has no text of its own: the title goes with the brand name into the tooltip.
    // A tooltip is read as markup when it looks like some; the title may name the viewer, so it is
    // always given as markup that shows its text as written.
    if (tray_) tray_->setToolTip(Qt::convertFromPlainText(QString::fromUtf8(("Orvane" + title).c_str()), Qt::WhiteSpaceNoWrap));
}

bool QtShellUI::isPopoverShown() const { return popover_ && (popover_->isVisible() || popover_->closedJustNow()); }

void QtShellUI::showPopover() {
    if (!popover_) return;
    placePopover();
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
}

void QtShellUI::closePopover() {
    if (popover_ && popover_->isVisible()) popover_->close();
}

void QtShellUI::placePopover() {
    popover_->adjustSize();
    const QSize size = popover_->size();
    // Under the tray icon when the tray says where it is, else under the pointer; always on screen.
    QRect anchor = tray_ ? tray_->geometry() : QRect();
    if (!anchor.isValid()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    int x = anchor.center().x() - size.width() / 2;
    int y = anchor.bottom() + 4;
    if (y + size.height() > area.bottom()) y = anchor.top() - 4 - size.height();
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() - size.width()));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() - size.height()));
    popover_->move(x, y);
}

void QtShellUI::installMainMenu(const std::vector<MainMenu::Menu>& menus) {
    // The desktop has no global menu bar: the tray's menu carries the application and File commands,
    // in the order desktop tray menus use: the windows first, then settings and about, Quit last.
    // Editing and window commands stay with the focused window's own shortcuts.
    auto menu = std::make_unique<QMenu>();
    auto handler = actions_.menu;
    using A = MainMenu::Action;
    const std::vector<std::vector<A>> groups = {
        {A::connect, A::thisMac}, {A::settings, A::checkForUpdates, A::about}, {A::quit}};
    for (const auto& group : groups) {
        bool separated = menu->isEmpty();
        for (A wanted : group) {
            for (size_t m = 0; m < menus.size() && m < 2; ++m) {
                for (const auto& item : menus[m].items) {
                    if (item.isSeparator() || item.action != wanted) continue;
                    if (!separated) menu->addSeparator();
                    separated = true;
                    QAction* action = menu->addAction(QString::fromUtf8(item.title.c_str()));
                    if (!item.keySequence.empty())
                        action->setShortcut(QKeySequence(QString::fromUtf8(item.keySequence.c_str())));
                    QObject::connect(action, &QAction::triggered, [handler, wanted] {
                        if (handler) handler(wanted);
                    });
                }
            }
        }
    }
    if (tray_) tray_->setContextMenu(menu.get());
    trayMenu_ = std::move(menu);  // the old menu goes only after the tray let go of it
    attachShortcuts();
}

// A shortcut of the tray's menu fires only while that menu is open (and there is no menu without a
// status area). The main window carries the same actions, so Ctrl+Q, Ctrl+, and Ctrl+N work wherever
// it has the focus. The menu owns the actions; an action that goes leaves the window on its own.
void QtShellUI::attachShortcuts() {
    QWidget* window = mainWindow_ ? mainWindow_->window() : nullptr;
    if (!trayMenu_ || !window) return;
    for (QAction* action : trayMenu_->actions()) {
        if (!action->shortcut().isEmpty()) window->addAction(action);
    }
}

namespace {

// What the popover and the window show until the window subsystem's content is wired: the pairing
// code, the host's status line, and the way to the window and out. Follows the panel state.
QWidget* makeBasicPanelView(PanelState& panel, std::function<void()> openMain, QWidget* parent) {
    auto* view = new QWidget(parent);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(16, 14, 16, 12);
    auto* brand = new QLabel("Orvane", view);
    QFont brandFont = brand->font();
    brandFont.setBold(true);
    brand->setFont(brandFont);
    auto* codeTitle = new QLabel(view);
    auto* code = new QLabel(view);
    QFont codeFont = code->font();
    codeFont.setPointSizeF(codeFont.pointSizeF() * 1.8);
    code->setFont(codeFont);
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* status = new QLabel(view);
    status->setWordWrap(true);
    status->setTextFormat(Qt::PlainText);  // may name the viewer
    auto* buttons = new QHBoxLayout();
    QPushButton* open = nullptr;
    if (openMain) {
        open = new QPushButton(view);
        QObject::connect(open, &QPushButton::clicked, [openMain] { openMain(); });
        buttons->addWidget(open);
    }
    buttons->addStretch();
    auto* quit = new QPushButton(view);
    PanelState* model = &panel;
    QObject::connect(quit, &QPushButton::clicked, [model] {
        if (model->onQuit) model->onQuit();
    });
    buttons->addWidget(quit);
    for (QWidget* w : std::initializer_list<QWidget*>{brand, codeTitle, code, status}) layout->addWidget(w);
    layout->addLayout(buttons);
    view->setMinimumWidth(320);

    QPointer<QWidget> guard(view);
    auto refresh = [guard, model, codeTitle, code, status, open, quit] {
        if (!guard) return;
        const std::string& digits = model->pairingCode();
        codeTitle->setText(QString::fromStdString(L10n::t("配对码")));
        // No code is offered while no device could reach this computer with it.
        code->setText(QString::fromStdString(!model->acceptsConnections() ? L10n::t("这台电脑无法接受连接")
                                             : digits.size() == 6        ? digits.substr(0, 3) + "  " + digits.substr(3)
                                                                         : digits));
        status->setText(QString::fromStdString(model->status()));
        if (open) open->setText(QString::fromStdString(L10n::t("打开 Orvane")));
        quit->setText(QString::fromStdString(L10n::t("退出")));
    };
    refresh();
    panel.observe(refresh);
    return view;
}

// The main window until the window subsystem provides one through the content factory: a plain
// window with the program's name that only shows itself.
class BareMainWindow final : public MainWindowPresenter {
public:
    explicit BareMainWindow(PanelState* panel) {
        window_->setWindowTitle("Orvane");
        window_->resize(480, 320);
        if (panel) {
            auto* layout = new QVBoxLayout(window_.get());
            layout->addWidget(makeBasicPanelView(*panel, nullptr, window_.get()));
            layout->addStretch();
        }
    }
    void show(std::optional<MainSection>) override {
        if (window_->isMinimized()) window_->showNormal();
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    bool isVisible() const override { return window_->isVisible(); }
    void setVisibilityChanged(std::function<void()>) override {}
    QWidget* window() const override { return window_.get(); }

private:
    std::unique_ptr<QWidget> window_ = std::make_unique<QWidget>();
};

}  // namespace

MainWindowPresenter& QtShellUI::prepareMainWindow() {
    if (!mainWindow_) {
        if (content_ && panel_ && viewer_) mainWindow_ = content_->makeMainWindow(*panel_, *viewer_);
        if (!mainWindow_) mainWindow_ = std::make_unique<BareMainWindow>(panel_);
        attachShortcuts();
    }
    return *mainWindow_;
}

void QtShellUI::chooseFiles(std::function<void(std::vector<std::string>)> done) {
    auto* dialog = new QFileDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setDirectory(QDir::homePath());  // not the folder the program happened to start in
    auto shared = std::make_shared<std::function<void(std::vector<std::string>)>>(std::move(done));
    QObject::connect(dialog, &QFileDialog::filesSelected, [shared](const QStringList& files) {
        std::vector<std::string> paths;
        for (const QString& file : files) paths.push_back(file.toStdString());
        if (*shared) std::exchange(*shared, nullptr)(std::move(paths));
    });
    QObject::connect(dialog, &QFileDialog::rejected, [shared] {
        if (*shared) std::exchange(*shared, nullptr)({});
    });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void QtShellUI::inform(const std::string& title, const std::string& text) {
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromUtf8(title.c_str()),
                                QString::fromUtf8(text.c_str()), QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->show();
    box->raise();
    box->activateWindow();
}

void QtShellUI::showAbout() {
    inform(L10n::t("关于 Orvane"), "Orvane\n" + L10n::t("版本 %@", {AppVersion::current()}));
}
