#include "CorvexAgent/UI/ConnectView.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/UI/ConnectPageModel.h"
#include "CorvexAgent/UI/PairingCodeInput.h"
#include "CorvexAgent/UI/PairingCodeSheet.h"
#include "CorvexAgent/UI/UIDates.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Nearby cards in as many columns of at least 210 pixels as fit, 12 apart.
class AdaptiveGrid : public QWidget {
public:
    explicit AdaptiveGrid(QWidget* parent = nullptr) : QWidget(parent), grid_(new QGridLayout(this)) {
        grid_->setContentsMargins(0, 0, 0, 0);
        grid_->setSpacing(12);
    }
    void add(QWidget* w) {
        items_.push_back(w);
        reflow();
    }

protected:
    void resizeEvent(QResizeEvent*) override { reflow(); }

private:
    void reflow() {
        const int columns = std::max(1, (width() + 12) / (210 + 12));
        if (columns == columns_ && grid_->count() == int(items_.size())) return;
        columns_ = columns;
        for (auto* w : items_) grid_->removeWidget(w);
        for (int c = 0; c < grid_->columnCount(); ++c) grid_->setColumnStretch(c, 0);
        for (size_t i = 0; i < items_.size(); ++i) grid_->addWidget(items_[i], int(i) / columns, int(i) % columns);
        for (int c = 0; c < columns; ++c) grid_->setColumnStretch(c, 1);
    }
    QGridLayout* grid_;
    std::vector<QWidget*> items_;
    int columns_ = 0;
};

QWidget* section(QWidget* title, QWidget* body) {
    auto* w = new QWidget;
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(title);
    if (body) column->addWidget(body);
    return w;
}

OVCard* messageCard(const std::string& text, const QColor& color, bool spinner) {
    auto* card = new OVCard(16);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    if (spinner) {
        auto* busy = new QProgressBar;
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(16, 16);
        row->addWidget(busy);
    }
    auto* label = ovLabel(text, OV::Font_::body(), color);
    label->setWordWrap(true);
    row->addWidget(label, 1);
    card->content()->addLayout(row);
    return card;
}

void replace(QVBoxLayout* layout, QWidget*& slot, QWidget* fresh) {
    // The old section may hold the widget whose signal is running: delete it later.
    const int index = slot ? layout->indexOf(slot) : -1;
    if (slot) {
        slot->hide();
        slot->deleteLater();
    }
    slot = fresh;
    if (!fresh) return;
    if (index >= 0)
        layout->insertWidget(index, fresh);
    else
        layout->addWidget(fresh);
}

}  // namespace

ConnectView::ConnectView(ViewerCoordinator& viewer, QWidget* parent) : QWidget(parent), viewer_(viewer) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    page_ = new OVPage(L10n::t("连接到其它 Mac"),
                       L10n::t("对方也要安装 Orvane；首次连接需要它的配对码，并由那边批准一次"));
    column->addWidget(page_);
    auto* content = page_->content();
    content->addWidget(makeManualSection());
    refresh();
    viewerToken_ = viewer_.observe([this] { refresh(); });
    browserToken_ = viewer_.browser().observe([this] { refresh(); });
    pairedToken_ = viewer_.paired().observe([this] { refresh(); });
}

ConnectView::~ConnectView() {
    viewer_.removeObserver(viewerToken_);
    viewer_.browser().removeObserver(browserToken_);
    viewer_.paired().removeObserver(pairedToken_);
    hold(false);
}

void ConnectView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    hold(true);
}

void ConnectView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    hold(false);
}

void ConnectView::hold(bool on) {
    if (on == holding_) return;
    holding_ = on;
    // Discovery runs while anyone holds it; this page is one holder among the coordinator's.
    if (on)
        viewer_.browser().addUser();
    else
        viewer_.browser().removeUser();
}

void ConnectView::refresh() {
    auto* content = page_->content();
    // Order: nearby, paired (only with paired hosts), the address form (kept: it holds typed text).
    QWidget* fresh = makeNearbySection();
    if (!nearbySection_) {
        content->insertWidget(0, fresh);
        nearbySection_ = fresh;
    } else {
        replace(content, nearbySection_, fresh);
    }
    QWidget* paired = viewer_.paired().macs().empty() ? nullptr : makePairedSection();
    if (!pairedSection_ && paired) {
        content->insertWidget(content->indexOf(nearbySection_) + 1, paired);
        pairedSection_ = paired;
    } else {
        replace(content, pairedSection_, paired);
    }
    // A change-code sheet whose host was forgotten has nothing left to change.
}

QList<QAbstractButton*> ConnectView::nearbyCards() const {
    QList<QAbstractButton*> out;
    if (!nearbySection_) return out;
    for (auto* card : nearbySection_->findChildren<QAbstractButton*>(QStringLiteral("nearbyCard"))) out.push_back(card);
    return out;
}

QWidget* ConnectView::makeNearbySection() {
    auto& browser = viewer_.browser();
    const bool empty = browser.macs().empty();
    auto* title = new OVSectionTitle(L10n::t("附近的 Mac"),
                                     ConnectPageModel::showsScanning(browser.status(), empty)
                                         ? std::optional<std::string>(L10n::t("正在扫描…"))
                                         : std::nullopt);
    auto* rescan = new QToolButton;
    rescan->setText(qs(L10n::t("重新扫描")));
    rescan->setAutoRaise(true);
    rescan->setFont(OV::Font_::caption());
    rescan->setCursor(Qt::PointingHandCursor);
    connect(rescan, &QToolButton::clicked, this, [this] {
        // A fresh browse; the number of holders stays as it is.
        viewer_.browser().stop();
        viewer_.browser().start();
    });
    title->addAccessory(rescan);

    const auto content = ConnectPageModel::nearbyContent(browser.status(), empty);
    QWidget* body = nullptr;
    switch (content) {
        case ConnectPageModel::NearbyContent::permissionDenied:
            body = messageCard(L10n::t(ConnectPageModel::nearbyMessageKey(content)), OV::Palette::warn(), false);
            break;
        case ConnectPageModel::NearbyContent::waitingForNetwork:
        case ConnectPageModel::NearbyContent::failed:
            body = messageCard(L10n::t(ConnectPageModel::nearbyMessageKey(content)), OV::Palette::ink2(), false);
            break;
        case ConnectPageModel::NearbyContent::nothingFound:
            body = messageCard(L10n::t(ConnectPageModel::nearbyMessageKey(content)), OV::Palette::ink2(), true);
            break;
        case ConnectPageModel::NearbyContent::grid: {
            auto* grid = new AdaptiveGrid;
            for (const auto& mac : browser.macs()) grid->add(nearbyCard(mac));
            body = grid;
            break;
        }
    }
    return section(title, body);
}

QWidget* ConnectView::nearbyCard(const MacBrowser::NearbyMac& mac) {
    const auto card = ConnectPageModel::nearbyCard(mac, viewer_.paired().macs(), SessionFacts::of(viewer_.sessions()));
    auto* button = new OVHoverLift;
    button->setObjectName(QStringLiteral("nearbyCard"));
    button->setAccessibleName(qs(mac.name));
    auto* top = new QHBoxLayout;
    top->addWidget(new OVIconBadge(OVDeviceGlyph::symbol(mac.kind), OV::Palette::brand(), 40));
    top->addStretch(1);
    top->addWidget(new OVPill(L10n::t(card.pillKey), ConnectPageModel::color(card.pillTint), card.pillFilled), 0,
                   Qt::AlignVCenter);
    button->content()->addLayout(top);
    button->content()->addWidget(ovLabel(mac.name, OV::Font_::heading(), OV::Palette::ink()));
    button->content()->addWidget(ovLabel(L10n::t(card.hintKey), OV::Font_::caption(), OV::Palette::ink2()));
    for (auto* child : button->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(button, &QAbstractButton::clicked, this, [this, mac] { clickNearby(mac); });
    return button;
}

void ConnectView::clickNearby(const MacBrowser::NearbyMac& mac) {
    const auto sessions = SessionFacts::of(viewer_.sessions());
    // The card as drawn, judged again against the sessions as they are now.
    const auto card = ConnectPageModel::nearbyCard(mac, viewer_.paired().macs(), sessions);
    const auto click = ConnectPageModel::click(card, sessions);
    switch (click.kind) {
        case ConnectPageModel::NearbyClick::bringToFront:
        case ConnectPageModel::NearbyClick::connectStored: viewer_.connect(mac, click.code); return;
        case ConnectPageModel::NearbyClick::askForCode:
            askForCode(mac.name, mac.kind, [this, mac](const std::string& code) { viewer_.connect(mac, code); });
            return;
    }
}

void ConnectView::askForCode(const std::string& name, const std::string& kind,
                             std::function<void(const std::string&)> connectWith) {
    closeSheet();
    auto* sheet = new PairingCodeSheet(
        name, kind,
        [this, connectWith](const std::string& code) {
            closeSheet();
            connectWith(code);
        },
        [this] { closeSheet(); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    sheet->open();
}

void ConnectView::closeSheet() {
    if (!sheet_) return;
    auto* sheet = sheet_.data();
    sheet_.clear();
    sheet->close();
}

QWidget* ConnectView::makePairedSection() {
    auto* card = new OVCard(6);
    bool first = true;
    for (const auto& mac : viewer_.paired().macs()) {
        if (!first) {
            auto* divider = new QWidget;
            auto* pad = new QHBoxLayout(divider);
            pad->setContentsMargins(10, 0, 10, 0);
            pad->addWidget(new OVDivider);
            card->content()->addWidget(divider);
        }
        first = false;
        card->content()->addWidget(pairedRow(mac));
    }
    return section(new OVSectionTitle(L10n::t("已配对"), std::nullopt), card);
}

QWidget* ConnectView::pairedRow(const PairedMac& mac) {
    const auto info = ConnectPageModel::pairedRow(mac, viewer_.browser().macs(), UIDates::now(), L10n::lang());
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(12);
    auto* glyph = new QLabel;
    glyph->setFixedWidth(24);
    glyph->setAlignment(Qt::AlignCenter);
    glyph->setPixmap(OVSymbol::pixmap(OVDeviceGlyph::symbol(mac.kind), OV::Palette::ink2(), 15));
    layout->addWidget(glyph);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(ovLabel(mac.name, OV::Font_::bodyStrong(), OV::Palette::ink()));
    texts->addWidget(ovLabel(info.subtitle, OV::Font_::caption(), OV::Palette::ink2()));
    layout->addLayout(texts);
    layout->addStretch(1);
    if (info.pillKey) layout->addWidget(new OVPill(L10n::t(info.pillKey), ConnectPageModel::color(info.pillTint), false));

    auto* connectButton = new OVPrimaryButton(L10n::t("连接"), true);
    connectButton->setEnabled(info.connectEnabled);
    connect(connectButton, &QPushButton::clicked, this, [this, mac] { viewer_.connect(mac, std::nullopt); });
    layout->addWidget(connectButton);

    auto* more = new QToolButton;
    more->setAutoRaise(true);
    more->setFixedSize(22, 22);
    more->setIcon(QIcon(OVSymbol::pixmap("ellipsis", OV::Palette::ink2(), 16)));
    more->setText(QStringLiteral("\u2026"));
    more->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(more);
    const std::string id = mac.id;
    menu->addAction(qs(L10n::t("更换配对码…")), this, [this, mac] {
        // The new code is stored by the session once the connection with it succeeds.
        askForCode(mac.name, mac.kind, [this, mac](const std::string& code) { viewer_.connect(mac, code); });
    });
    menu->addSeparator();
    menu->addAction(qs(L10n::t("忘记这台 Mac")), this, [this, id] { viewer_.paired().forget(id); });
    more->setMenu(menu);
    layout->addWidget(more);
    return row;
}

QWidget* ConnectView::makeManualSection() {
    auto* card = new OVCard(16);
    card->content()->setSpacing(12);
    auto* explain = ovLabel(L10n::t("对方不在同一局域网时（如经 Tailscale），输入它的 IP 或主机名，端口固定 52525。"),
                            OV::Font_::caption(), OV::Palette::ink2());
    explain->setWordWrap(true);
    card->content()->addWidget(explain);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    manualHost_ = new QLineEdit;
    manualHost_->setPlaceholderText(qs(L10n::t("IP 或主机名")));
    manualHost_->setMaximumWidth(260);
    row->addWidget(manualHost_, 1);
    manualCode_ = new QLineEdit;
    manualCode_->setPlaceholderText(qs(L10n::t("配对码")));
    manualCode_->setFixedWidth(110);
    row->addWidget(manualCode_);
    manualConnect_ = new OVPrimaryButton(L10n::t("连接"), false);
    manualConnect_->setEnabled(false);
    row->addWidget(manualConnect_);
    row->addStretch(1);
    card->content()->addLayout(row);

    connect(manualHost_, &QLineEdit::textChanged, this, [this] { manualChanged(); });
    connect(manualCode_, &QLineEdit::textChanged, this, [this] { manualChanged(); });
    connect(manualConnect_, &QPushButton::clicked, this, [this] {
        const auto target = ConnectPageModel::manualTarget(manualHost_->text().toStdString(),
                                                           manualCode_->text().toStdString());
        // Both fields keep their text after connecting.
        if (target) viewer_.connect(*target);
    });
    return section(new OVSectionTitle(L10n::t("用地址连接"), std::nullopt), card);
}

void ConnectView::manualChanged() {
    const std::string typed = manualCode_->text().toStdString();
    const std::string kept = PairingCodeInput::filter(typed);
    if (kept != typed) {
        const QSignalBlocker block(manualCode_);
        manualCode_->setText(QString::fromStdString(kept));
    }
    manualConnect_->setEnabled(ConnectPageModel::manualConnectEnabled(manualHost_->text().toStdString(), kept));
}
