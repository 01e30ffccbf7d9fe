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

#include <algorithm>

namespace {

// Nearby cards in as many columns of at least 210 pixels as fit, 12 apart.
class AdaptiveGrid : public QWidget {
public:
    explicit AdaptiveGrid(QWidget* parent = nullptr) : QWidget(parent), grid_(new QGridLayout(this)) {
        grid_->setContentsMargins(0, 0, 0, 0);
        grid_->setSpacing(12);
    }
    // The cards in this order; widgets already placed stay where they are when the order holds.
    void setItems(std::vector<QWidget*> items) {
        if (items == items_) return;
        for (auto* w : items_) grid_->removeWidget(w);
        items_ = std::move(items);
        columns_ = 0;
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
    // A message may name a command to run: it can be selected and copied.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(label, 1);
    card->content()->addLayout(row);
    return card;
}

// The widgets for `items`, in their order: each item keeps the shown widget that `same` matches to
// it, else `make` builds one; widgets left without an item go (later: one may be running a signal).
template <class W, class Items, class Same, class Make>
std::vector<W*> reconcile(const std::vector<W*>& shown, const Items& items, Same same, Make make) {
    std::vector<W*> unused = shown, out;
    for (const auto& item : items) {
        const auto it = std::find_if(unused.begin(), unused.end(), [&](W* w) { return same(w, item); });
        if (it == unused.end()) {
            out.push_back(make());
        } else {
            out.push_back(*it);
            unused.erase(it);
        }
    }
    for (auto* gone : unused) {
        gone->hide();
        gone->deleteLater();
    }
    return out;
}

}  // namespace

NearbyMacCard::NearbyMacCard(QWidget* parent) : OVHoverLift(parent) {
    setObjectName(QStringLiteral("nearbyCard"));
    auto* top = new QHBoxLayout;
    badge_ = new OVIconBadge("display", OV::Palette::brand(), 40);
    top->addWidget(badge_);
    top->addStretch(1);
    pill_ = new OVPill("", OV::Palette::ink2(), false);
    top->addWidget(pill_, 0, Qt::AlignVCenter);
    content()->addLayout(top);
    name_ = ovElidedLabel("", OV::Font_::heading(), OV::Palette::ink());  // the host's own name
    content()->addWidget(name_);
    hint_ = ovLabel("", OV::Font_::caption(), OV::Palette::ink2());
    content()->addWidget(hint_);
    for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void NearbyMacCard::setMac(const MacBrowser::NearbyMac& mac, const ConnectPageModel::NearbyCard& card) {
    mac_ = mac;
    setAccessibleName(qs(mac.name));
    badge_->setSymbol(OVDeviceGlyph::symbol(mac.kind));
    pill_->setLook(L10n::t(card.pillKey), ConnectPageModel::color(card.pillTint), card.pillFilled);
    ovSetText(name_, mac.name);
    ovSetText(hint_, L10n::t(card.hintKey));
}

PairedMacRow::PairedMacRow(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    divider_ = new QWidget;
    auto* pad = new QHBoxLayout(divider_);
    pad->setContentsMargins(10, 0, 10, 0);
    pad->addWidget(new OVDivider);
    column->addWidget(divider_);

    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(12);
    glyph_ = new QLabel;
    glyph_->setFixedWidth(24);
    glyph_->setAlignment(Qt::AlignCenter);
    layout->addWidget(glyph_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // The name is the host's own, the subtitle may hold a long address: neither widens the row.
    name_ = ovElidedLabel("", OV::Font_::bodyStrong(), OV::Palette::ink());
    texts->addWidget(name_);
    subtitle_ = ovElidedLabel("", OV::Font_::caption(), OV::Palette::ink2());
    texts->addWidget(subtitle_);
    layout->addLayout(texts);
    layout->addStretch(1);
    pill_ = new OVPill("", OV::Palette::ready(), false);
    layout->addWidget(pill_);
    connect_ = new OVPrimaryButton(L10n::t("连接"), true);
    layout->addWidget(connect_);
    more_ = new QToolButton;
    more_->setAutoRaise(true);
    more_->setFixedSize(22, 22);
    more_->setIcon(OVSymbol::icon("ellipsis", OV::Palette::ink2(), 16));
    more_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    more_->setPopupMode(QToolButton::InstantPopup);
    menu_ = new QMenu(more_);
    more_->setMenu(menu_);
    layout->addWidget(more_);
    column->addLayout(layout);
}

void PairedMacRow::setMac(const PairedMac& mac, const ConnectPageModel::PairedRow& info, bool first) {
    mac_ = mac;
    divider_->setVisible(!first);
    const std::string glyph = OVDeviceGlyph::symbol(mac.kind);
    if (glyph != glyphName_) {
        glyphName_ = glyph;
        glyph_->setPixmap(OVSymbol::pixmap(glyph, OV::Palette::ink2(), 15));
    }
    ovSetText(name_, mac.name);
    ovSetText(subtitle_, info.subtitle);
    if (info.pillKey) pill_->setLook(L10n::t(info.pillKey), ConnectPageModel::color(info.pillTint), false);
    pill_->setVisible(info.pillKey != nullptr);
    connect_->setEnabled(info.connectEnabled);
}

ConnectView::ConnectView(ViewerCoordinator& viewer, QWidget* parent) : QWidget(parent), viewer_(viewer) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    page_ = new OVPage(L10n::t("连接到其它 Mac"),
                       L10n::t("对方也要安装 Orvane；首次连接需要它的配对码，并由那边批准一次"));
    column->addWidget(page_);
    auto* content = page_->content();
    content->addWidget(makeNearbySection());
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

void ConnectView::refresh() {
    // Every change of discovery, the sessions or the paired list updates what is shown in place: a
    // host keeps its card and its row (with the pointer over it, or its menu open) for as long as it
    // stays listed; only hosts that came or went add or remove theirs.
    refreshNearby();
    refreshPaired();
}

QList<QAbstractButton*> ConnectView::nearbyCards() const {
    QList<QAbstractButton*> out;
    for (auto* card : cards_) out.push_back(card);
    return out;
}

QList<PairedMacRow*> ConnectView::pairedRows() const {
    QList<PairedMacRow*> out;
    for (auto* row : rows_) out.push_back(row);
    return out;
}

QWidget* ConnectView::makeNearbySection() {
    nearbyTitle_ = new OVSectionTitle(L10n::t("附近的 Mac"), std::nullopt);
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
    nearbyTitle_->addAccessory(rescan);
    nearbySection_ = new QWidget;
    nearbyColumn_ = new QVBoxLayout(nearbySection_);
    nearbyColumn_->setContentsMargins(0, 0, 0, 0);
    nearbyColumn_->setSpacing(10);
    nearbyColumn_->addWidget(nearbyTitle_);
    return nearbySection_;
}

void ConnectView::refreshNearby() {
    auto& browser = viewer_.browser();
    const bool empty = browser.macs().empty();
    nearbyTitle_->setTrailing(ConnectPageModel::showsScanning(browser.status(), empty)
                                  ? std::optional<std::string>(L10n::t("正在扫描…"))
                                  : std::nullopt);
    const auto content = ConnectPageModel::nearbyContent(browser.status(), empty);
    if (content != nearbyContent_ || !nearbyBody_) {
        // Another kind of content: the old body goes (later: its widget may be running a signal).
        if (nearbyBody_) {
            nearbyBody_->hide();
            nearbyBody_->deleteLater();
        }
        cards_.clear();
        grid_ = nullptr;
        nearbyContent_ = content;
        switch (content) {
            case ConnectPageModel::NearbyContent::permissionDenied:
            case ConnectPageModel::NearbyContent::daemonNotRunning:
                nearbyBody_ = messageCard(L10n::t(ConnectPageModel::nearbyMessageKey(content)), OV::Palette::warn(), false);
                break;
            case ConnectPageModel::NearbyContent::waitingForNetwork:
            case ConnectPageModel::NearbyContent::failed:
                nearbyBody_ = messageCard(L10n::t(ConnectPageModel::nearbyMessageKey(content)), OV::Palette::ink2(), false);
                break;
            case ConnectPageModel::NearbyContent::nothingFound:
                nearbyBody_ = messageCard(L10n::t(ConnectPageModel::nearbyMessageKey(content)), OV::Palette::ink2(), true);
                break;
            case ConnectPageModel::NearbyContent::grid: nearbyBody_ = grid_ = new AdaptiveGrid; break;
        }
        nearbyColumn_->addWidget(nearbyBody_);
    }
    if (!grid_) return;

    // One card per listed host, matched to the shown ones by identity.
    const auto paired = viewer_.paired().macs();
    const auto sessions = SessionFacts::of(viewer_.sessions());
    cards_ = reconcile(
        cards_, browser.macs(), [](NearbyMacCard* c, const auto& mac) { return c->mac().identity() == mac.identity(); },
        [this] {
            auto* card = new NearbyMacCard;
            connect(card, &QAbstractButton::clicked, this, [this, card] { clickNearby(card->mac()); });
            return card;
        });
    for (size_t i = 0; i < cards_.size(); ++i)
        cards_[i]->setMac(browser.macs()[i], ConnectPageModel::nearbyCard(browser.macs()[i], paired, sessions));
    static_cast<AdaptiveGrid*>(grid_)->setItems(std::vector<QWidget*>(cards_.begin(), cards_.end()));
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

void ConnectView::refreshPaired() {
    const auto& macs = viewer_.paired().macs();
    auto* content = page_->content();
    if (macs.empty()) {
        if (pairedSection_) {
            pairedSection_->hide();
            pairedSection_->deleteLater();
            pairedSection_ = nullptr;
            pairedColumn_ = nullptr;
            rows_.clear();
        }
        return;
    }
    if (!pairedSection_) {
        auto* card = new OVCard(6);
        card->content()->setSpacing(0);
        pairedColumn_ = card->content();
        pairedSection_ = section(new OVSectionTitle(L10n::t("已配对"), std::nullopt), card);
        content->insertWidget(content->indexOf(nearbySection_) + 1, pairedSection_);
    }

    // One row per paired host, matched to the shown ones by identifier.
    const auto& nearby = viewer_.browser().macs();
    const double now = UIDates::now();
    const std::string lang = L10n::lang();
    auto rows = reconcile(
        rows_, macs, [](PairedMacRow* r, const PairedMac& mac) { return r->mac().id == mac.id; },
        [this] { return makePairedRow(); });
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i]->setMac(macs[i], ConnectPageModel::pairedRow(macs[i], nearby, now, lang), i == 0);
    if (rows != rows_) {
        for (auto* row : rows_) pairedColumn_->removeWidget(row);
        for (auto* row : rows) pairedColumn_->addWidget(row);
        rows_ = rows;
    }
}

PairedMacRow* ConnectView::makePairedRow() {
    auto* row = new PairedMacRow;
    // The actions read the row's record as it is when they run.
    connect(row->connectButton(), &QPushButton::clicked, this, [this, row] { viewer_.connect(row->mac(), std::nullopt); });
    row->menu()->addAction(qs(L10n::t("更换配对码…")), this, [this, row] {
        const PairedMac mac = row->mac();
        // The new code is stored by the session once the connection with it succeeds.
        askForCode(mac.name, mac.kind, [this, mac](const std::string& code) { viewer_.connect(mac, code); });
    });
    row->menu()->addSeparator();
    row->menu()->addAction(qs(L10n::t("忘记这台 Mac")), this, [this, row] {
        const std::string id = row->mac().id;
        viewer_.paired().forget(id);
    });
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
