// The curtain's panels in Qt Widgets. A panel is an override-redirect, frameless, always-on-top
// window: the window manager neither decorates, moves nor stacks it, so it sits exactly over its
// screen, and its button takes the first click without activating anything. The server paints it
// black from the moment it is mapped, and it is raised again whenever another window is mapped or
// raised over it; a screen counts as covered only when the server shows the panel there with nothing
// above it.

#include "CorvexAgent/Display/CurtainWindows.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/UI/OVSymbol.h"
#include "Platform/X11/TopmostWindows.h"

#include <QApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <map>
#include <vector>

namespace {

QString qtext(const std::string& text) { return QString::fromUtf8(text.c_str(), int(text.size())); }

// One panel: black, the lock glyph, the title, the note and the end button, centred.
class CurtainPanel : public QWidget {
public:
    CurtainPanel(const std::string& viewerName, std::function<void()> onEnd)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_DeleteOnClose, false);
        setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, Qt::black);
        setPalette(palette);

        auto* layout = new QVBoxLayout(this);
        layout->setSpacing(14);
        layout->addStretch(1);

        // A padlock drawn by the program: an emoji would be a missing glyph without a colour font.
        auto* glyph = new QLabel(this);
        glyph->setPixmap(OVSymbol::pixmap("lock", QColor(255, 255, 255, 71), 44));
        layout->addWidget(glyph, 0, Qt::AlignHCenter);

        const std::string title = viewerName.empty() ? L10n::t("这台 Mac 正在被远程控制")
                                                     : L10n::t("这台 Mac 正在被「%@」远程控制", {viewerName});
        auto* titleLabel = new QLabel(this);
        titleLabel->setTextFormat(Qt::PlainText);  // the viewer names itself
        titleLabel->setText(qtext(title));
        titleLabel->setStyleSheet("color: rgba(255,255,255,0.42); font-size: 15pt; font-weight: 500;");
        titleLabel->setAlignment(Qt::AlignHCenter);
        layout->addWidget(titleLabel, 0, Qt::AlignHCenter);

        auto* note = new QLabel(qtext(L10n::t("画面只显示在控制端。结束后这块屏幕会恢复。")), this);
        note->setStyleSheet("color: rgba(255,255,255,0.26); font-size: 12pt;");
        note->setAlignment(Qt::AlignHCenter);
        layout->addWidget(note, 0, Qt::AlignHCenter);

        layout->addSpacing(10);
        button_ = new QPushButton(qtext(L10n::t("结束远程控制")), this);
        button_->setFocusPolicy(Qt::NoFocus);
        button_->setCursor(Qt::PointingHandCursor);
        button_->setStyleSheet(
            "QPushButton { color: rgba(255,255,255,0.75); background: transparent; font-size: 12pt;"
            " font-weight: 500; padding: 7px 14px; border: 1px solid rgba(255,255,255,0.22);"
            " border-radius: 15px; }"
            "QPushButton:pressed { color: rgba(255,255,255,0.5); }");
        QObject::connect(button_, &QPushButton::clicked, this, [onEnd = std::move(onEnd)] {
            if (onEnd) onEnd();
        });
        layout->addWidget(button_, 0, Qt::AlignHCenter);
        layout->addStretch(1);
    }

    QPushButton* button() const { return button_; }

private:
    QPushButton* button_ = nullptr;
};

class QtCurtainWindows final : public CurtainWindows {
public:
    explicit QtCurtainWindows(std::shared_ptr<DisplaySystem> displays) : displays_(std::move(displays)) {}
    ~QtCurtainWindows() override {
        observeScreens({});
        for (auto& [id, panel] : panels_) delete panel.data();
    }

    std::vector<Screen> screens() override {
        std::vector<Screen> result;
        if (!QApplication::instance() || !displays_) return result;
        const auto known = displays_->connectedDisplays();
        if (!known) return result;
        for (QScreen* screen : QGuiApplication::screens()) {
            const std::string name = screen->name().toStdString();
            for (const auto& d : *known) {
                if ((d.screenName != name && d.connector != name) || !d.active) continue;
                const QRect g = screen->geometry();
                result.push_back({d.id, DisplayRect{g.x(), g.y(), g.width(), g.height()}});
                break;
            }
        }
        return result;
    }

    bool cover(DisplayID id, const DisplayRect& frame, const std::string& viewerName,
               std::function<void()> onEnd) override {
        if (!QApplication::instance()) return false;
        QPointer<CurtainPanel>& panel = panels_[id];
        const bool made = !panel;
        if (made) panel = new CurtainPanel(viewerName, std::move(onEnd));
        TopmostWindows* stacking = topmost();
        if (made && stacking) stacking->paintBlack(panel->winId());
        const QRect target(frame.x, frame.y, frame.width, frame.height);
        panel->setGeometry(target);
        panel->show();
        panel->raise();
        if (!stacking) return false;  // nothing can tell what the screen shows
        keepPanelsOnTop();
        return panel->isVisible() && panel->geometry() == target && stacking->covers(panel->winId(), frame);
    }

    void remove(DisplayID id) override {
        auto it = panels_.find(id);
        if (it == panels_.end()) return;
        if (it->second) {
            it->second->hide();
            it->second->deleteLater();
        }
        panels_.erase(it);
        keepPanelsOnTop();
    }

    void observeScreens(std::function<void()> changed) override {
        for (const auto& c : connections_) QObject::disconnect(c);
        connections_.clear();
        changed_ = std::move(changed);
        if (!changed_ || !QGuiApplication::instance()) return;
        auto* app = qGuiApp;
        auto notify = [this] {
            if (changed_) changed_();
        };
        auto watch = [this, notify](QScreen* screen) {
            connections_.push_back(QObject::connect(screen, &QScreen::geometryChanged, notify));
        };
        connections_.push_back(QObject::connect(app, &QGuiApplication::screenAdded, [notify, watch](QScreen* s) {
            watch(s);
            notify();
        }));
        connections_.push_back(QObject::connect(app, &QGuiApplication::screenRemoved, notify));
        connections_.push_back(QObject::connect(app, &QGuiApplication::primaryScreenChanged, notify));
        for (QScreen* s : QGuiApplication::screens()) watch(s);
    }

private:
    // The X server's view of the panels; nullptr off X11.
    TopmostWindows* topmost() {
        if (!topmost_ && !triedTopmost_) {
            triedTopmost_ = true;
            auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
            if (x11 && x11->display()) topmost_ = TopmostWindows::create(x11->display());
        }
        return topmost_.get();
    }

    void keepPanelsOnTop() {
        if (!topmost_) return;
        std::vector<TopmostWindows::WindowID> windows;
        for (const auto& [id, panel] : panels_) {
            if (panel && panel->isVisible()) windows.push_back(panel->winId());
        }
        topmost_->keep(std::move(windows));
    }

    std::shared_ptr<DisplaySystem> displays_;
    std::unique_ptr<TopmostWindows> topmost_;
    bool triedTopmost_ = false;
    std::map<DisplayID, QPointer<CurtainPanel>> panels_;
    std::function<void()> changed_;
    std::vector<QMetaObject::Connection> connections_;
};

}  // namespace

std::unique_ptr<CurtainWindows> CurtainWindows::create(std::shared_ptr<DisplaySystem> displays) {
    return std::make_unique<QtCurtainWindows>(std::move(displays));
}
