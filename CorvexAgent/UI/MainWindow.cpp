#include "CorvexAgent/UI/MainWindow.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/AppVersion.h"
#include "CorvexAgent/Shell/PanelState.h"
#include "CorvexAgent/UI/ConnectView.h"
#include "CorvexAgent/UI/OVComponents.h"
#include "CorvexAgent/UI/PopoverModel.h"
#include "CorvexAgent/UI/SettingsView.h"
#include "CorvexAgent/UI/ThisMacView.h"
#include "CorvexAgent/Viewer/ViewerCoordinator.h"
#include "Platform/Core/UserDefaults.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <sstream>

namespace AppActivation {

void present(QWidget* window) {
    if (!window) return;
    auto bringForward = [](QWidget* w) {
        w->show();
        if (w->isMinimized()) w->showNormal();
        w->raise();
        w->activateWindow();
    };
    bringForward(window);
    if (QGuiApplication::applicationState() == Qt::ApplicationActive) return;
    // Some window managers grant the focus only after the window is mapped: one retry, no more.
    QPointer<QWidget> later(window);
    QTimer::singleShot(0, window, [later, bringForward] {
        if (later) bringForward(later.data());
    });
}

}  // namespace AppActivation

namespace {

// A page item of the sidebar: icon and title, brand-tinted on a soft background when selected.
class SidebarItem : public QAbstractButton {
public:
    SidebarItem(MainSection section, bool selected) : selected_(selected) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 7, 10, 7);
        row->setSpacing(10);
        const QColor color = selected ? OV::Palette::brand() : OV::Palette::ink();
        auto* icon = new QLabel;
        icon->setFixedWidth(18);
        icon->setPixmap(OVSymbol::pixmap(MainSections::icon(section), color, 13));
        row->addWidget(icon);
        const std::string title = L10n::t(MainSections::titleKey(section));
        row->addWidget(ovLabel(title, OV::Font_::bodyStrong(), color), 1);
        setText(qs(title));
        for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!selected_) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(rect(), 8, 8);
        p.fillPath(path, OV::Palette::brandSoft());
    }

private:
    bool selected_;
};

QWidget* filled(const QColor& color) {
    auto* w = new QWidget;
    w->setAutoFillBackground(true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, color);
    w->setPalette(pal);
    return w;
}

}  // namespace

SidebarSessionCard::SidebarSessionCard(const std::shared_ptr<ViewerSession>& session, QWidget* parent)
    : OVCard(12, parent), parts_(session, OV::Palette::ink2()) {
    content()->setSpacing(6);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    top->addWidget(parts_.dot());
    top->addWidget(ovLabel(L10n::t("正在控制"), OV::Font_::caption(), OV::Palette::ink2()), 1);
    content()->addLayout(top);
    auto* name = ovElidedLabel("", OV::Font_::bodyStrong(), OV::Palette::ink());  // the host's own name
    content()->addWidget(name);
    content()->addWidget(parts_.stats());
    content()->addWidget(parts_.disconnectButton(), 0, Qt::AlignLeft);
    parts_.follow([name](const ViewerSession::Published& p) { ovSetText(name, p.macName); });
}

OrvaneMainView::OrvaneMainView(PanelState& panel, ViewerCoordinator& viewer, MainWindowModel& model,
                               UIServices services, QWidget* parent)
    : QWidget(parent), panel_(panel), viewer_(viewer), model_(model), services_(std::move(services)) {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, OV::Palette::canvas());
    setPalette(pal);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* sidebar = filled(OV::Palette::surfaceSunken());
    sidebar->setFixedWidth(208);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* brand = new QHBoxLayout;
    brand->setContentsMargins(18, 44, 18, 22);
    brand->setSpacing(10);
    brand->addWidget(new OVBrandMark(30));
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    names->addWidget(ovLabel("Orvane", OV::Font_::system(14, QFont::DemiBold), OV::Palette::ink()));
    version_ = ovLabel("", OV::Font_::caption(), OV::Palette::ink2());
    names->addWidget(version_);
    brand->addLayout(names, 1);
    column->addLayout(brand);
    auto* itemsHolder = new QWidget;
    auto* itemsColumn = new QVBoxLayout(itemsHolder);
    itemsColumn->setContentsMargins(10, 0, 10, 0);
    itemsColumn->setSpacing(2);
    column->addWidget(itemsHolder);
    column->addStretch(1);
    cardHolder_ = new QVBoxLayout;
    cardHolder_->setContentsMargins(10, 0, 10, 14);
    column->addLayout(cardHolder_);
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(18, 0, 18, 16);
    footer->setSpacing(6);
    footerDot_ = new OVStatusDot(OVStatus::idle);
    footer->addWidget(footerDot_);
    // The sidebar is narrow: a long status ends in "…" rather than being cut off.
    footerText_ = ovElidedLabel("", OV::Font_::caption(), OV::Palette::ink2());
    footer->addWidget(footerText_, 1);
    column->addLayout(footer);
    row->addWidget(sidebar);

    auto* divider = filled(OV::Palette::hairline());
    divider->setFixedWidth(1);
    row->addWidget(divider);

    auto* pageArea = new QWidget;
    pageHolder_ = new QVBoxLayout(pageArea);
    pageHolder_->setContentsMargins(0, 0, 0, 0);
    row->addWidget(pageArea, 1);

    // The items are rebuilt with the selection and the language.
    auto rebuildItems = [this, itemsColumn] {
        for (auto* item : items_) {
            item->hide();
            item->deleteLater();
        }
        items_.clear();
        for (auto section : MainSections::all) {
            auto* item = new SidebarItem(section, section == model_.section());
            QObject::connect(item, &QAbstractButton::clicked, this, [this, section] { model_.setSection(section); });
            items_.push_back(item);
            itemsColumn->addWidget(item);
        }
    };
    rebuildItems();
    connect(&model_, &MainWindowModel::sectionChanged, this, [this, rebuildItems](MainSection section) {
        rebuildItems();
        showPage(section);
    });
    panelToken_ = panel_.observe([this, rebuildItems] {
        rebuildItems();
        refreshSidebar();
    });
    viewerToken_ = viewer_.observe([this] { refreshCard(); });
    refreshSidebar();
    refreshCard();
    showPage(model_.section());
}

OrvaneMainView::~OrvaneMainView() {
    panel_.removeObserver(panelToken_);
    viewer_.removeObserver(viewerToken_);
    // Pages first: they release their observers and their discovery hold while the models live.
    delete page_;
    page_ = nullptr;
}

QString OrvaneMainView::footerText() const { return footerText_->text(); }

void OrvaneMainView::showPage(MainSection section) {
    // Each page is built afresh when shown, from the shared objects.
    if (page_) {
        page_->hide();
        page_->deleteLater();
    }
    switch (section) {
        case MainSection::thisMac: page_ = new ThisMacView(panel_, services_.mainQueue); break;
        case MainSection::connect: page_ = new ConnectView(viewer_); break;
        case MainSection::settings:
            page_ = new SettingsView(panel_, services_.defaults ? *services_.defaults : UserDefaults::standard(),
                                     services_.settings);
            break;
    }
    pageHolder_->addWidget(page_);
}

void OrvaneMainView::refreshSidebar() {
    version_->setText(qs(L10n::t("版本 %@", {AppVersion::current()})));
    const auto footer = MainWindowRules::footer(panel_.connected(), panel_.controllerName(), panel_.acceptsConnections());
    footerDot_->setStatus(footer.dot);
    footerText_->setText(qs(footer.text));
}

void OrvaneMainView::refreshCard() {
    auto session = viewer_.activeSession();
    // The same session keeps its card, which follows the session by itself.
    if (card_ && session && card_->session() == session) return;
    if (card_) {
        card_->hide();
        card_->deleteLater();
        card_ = nullptr;
    }
    if (!session) return;
    card_ = new SidebarSessionCard(session);
    cardHolder_->addWidget(card_);
}

class MainWindowController::Window : public QWidget {
public:
    explicit Window(MainWindowController& owner) : owner_(owner) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // Closing hides the window; the controller keeps it for the next opening.
        event->accept();
        owner_.willClose();
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::WindowStateChange) owner_.visibilityChanged();
    }

private:
    MainWindowController& owner_;
};

MainWindowController::MainWindowController(PanelState& panel, ViewerCoordinator& viewer, UIServices services)
    : panel_(panel), viewer_(viewer), services_(std::move(services)) {
    auto window = std::make_unique<Window>(*this);
    window->setWindowTitle(QStringLiteral("Orvane"));
    window->setMinimumSize(760, 520);
    window->resize(880, 600);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    // Only the size is restored: the position is chosen at every opening.
    if (services_.defaults)
        if (auto saved = services_.defaults->string(frameKey)) {
            std::istringstream in(*saved);
            int w = 0, h = 0;
            if (in >> w >> h && w > 0 && h > 0) window->resize(std::max(w, 760), std::max(h, 520));
        }
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new OrvaneMainView(panel_, viewer_, model_, services_);
    layout->addWidget(view_);
    window_ = std::move(window);
}

MainWindowController::~MainWindowController() {
    if (window_->isVisible()) saveSize();
    // The view goes before the model it observes.
    delete view_;
    view_ = nullptr;
}

void MainWindowController::show(std::optional<MainSection> section) {
    if (section) model_.setSection(*section);
    if (centerOnNextOpen_) {
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) screen = window_->screen();
        if (screen) {
            window_->layout()->activate();
            const QRectF frame = MainWindowRules::openingFrameTopDown(QSizeF(window_->size()), QSizeF(window_->minimumSize()),
                                                                      QRectF(screen->availableGeometry()));
            window_->setGeometry(frame.toRect());
            centerOnNextOpen_ = false;
        }
    }
    AppActivation::present(window_.get());
    visibilityChanged();
}

bool MainWindowController::isVisible() const { return window_->isVisible() || window_->isMinimized(); }

void MainWindowController::willClose() {
    centerOnNextOpen_ = true;
    saveSize();
    QTimer::singleShot(0, window_.get(), [this] { visibilityChanged(); });
}

void MainWindowController::visibilityChanged() {
    if (onVisibilityChange_) onVisibilityChange_();
}

void MainWindowController::saveSize() {
    if (!services_.defaults || !window_) return;
    services_.defaults->setString(frameKey, std::to_string(window_->width()) + " " + std::to_string(window_->height()));
}
