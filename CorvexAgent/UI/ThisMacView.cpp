#include "CorvexAgent/UI/ThisMacView.h"

#include "CorvexAgent/Common/SystemInfo.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/PanelState.h"
#include "CorvexAgent/UI/ThisMacModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

ThisMacView::ThisMacView(PanelState& panel, DispatchQueuePtr mainQueue, QWidget* parent)
    : QWidget(parent), panel_(panel), copied_(std::move(mainQueue), 1.4) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    page_ = new OVPage(SystemInfo::computerName(), L10n::t("其它设备通过下面的配对码连接到这台 Mac"));
    column->addWidget(page_);
    refresh();
    token_ = panel_.observe([this] { refresh(); });
    // What the desktop offers is probed afresh whenever the page opens.
    if (panel_.onCheckReadiness) panel_.onCheckReadiness();
    copied_.setOnChange([this] { refresh(); });
}

ThisMacView::~ThisMacView() { panel_.removeObserver(token_); }

void ThisMacView::refresh() {
    page_->setTitle(SystemInfo::computerName());
    auto* fresh = new QWidget;
    auto* blocks = new QVBoxLayout(fresh);
    blocks->setContentsMargins(0, 0, 0, 0);
    blocks->setSpacing(16);
    for (auto card : ThisMacModel::cardOrder(panel_.readiness())) {
        switch (card) {
            case ThisMacModel::Card::hero: blocks->addWidget(heroCard()); break;
            case ThisMacModel::Card::requirements: blocks->addWidget(requirementsCard()); break;
            case ThisMacModel::Card::pairingAndNetwork: {
                auto* row = new QWidget;
                row->setObjectName("pairingAndNetwork");
                auto* h = new QHBoxLayout(row);
                h->setContentsMargins(0, 0, 0, 0);
                h->setSpacing(16);
                h->addWidget(pairingCard(), 1, Qt::AlignTop);
                auto* network = networkCard();
                network->setFixedWidth(260);
                h->addWidget(network, 0, Qt::AlignTop);
                blocks->addWidget(row);
                break;
            }
            case ThisMacModel::Card::virtualDisplay: blocks->addWidget(virtualDisplayCard()); break;
            case ThisMacModel::Card::trusted: blocks->addWidget(trustedCard()); break;
        }
    }
    if (body_) {
        body_->hide();
        body_->deleteLater();
    }
    body_ = fresh;
    page_->content()->addWidget(fresh);
}

QList<QWidget*> ThisMacView::blocks() const {
    QList<QWidget*> out;
    if (!body_) return out;
    auto* layout = body_->layout();
    for (int i = 0; i < layout->count(); ++i)
        if (auto* w = layout->itemAt(i)->widget()) out.push_back(w);
    return out;
}

QString ThisMacView::heroTitle() const { return heroTitle_ ? heroTitle_->text() : QString(); }

QWidget* ThisMacView::heroCard() {
    const bool connected = panel_.connected();
    // A host that cannot listen says so first: nothing else on the page helps a device reach it.
    const bool cannotListen = !panel_.acceptsConnections() && !connected;
    const bool asking = !connected && panel_.currentStatus().key == HostStatus::kAwaitingApprovalKey;
    auto* card = new OVCard(16);
    card->setObjectName("hero");
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    row->addWidget(new OVIconBadge(OVDeviceGlyph::symbol(DeviceKind::current()),
                                   connected ? OV::Palette::ready() : OV::Palette::ink2(), 44));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(
        new OVStatusDot(connected      ? OVStatus::ready
        : cannotListen ? OVStatus::error
        : asking       ? OVStatus::busy
                       : OVStatus::idle));
    // Up to two lines, the second ending in "…" where the room runs out: beside the session's buttons
    // a name of ordinary length still fits, and a long one never widens the card past the page.
    heroTitle_ = ovElidedLabel(ThisMacModel::heroTitle(connected, panel_.controllerName(), panel_.currentStatus()),
                               OV::Font_::heading(), OV::Palette::ink(), 2);
    heroTitle_->setObjectName("heroTitle");
    titleRow->addWidget(heroTitle_, 1);
    texts->addLayout(titleRow);
    // The line often names the viewer: two lines at most, however long the name.
    texts->addWidget(ovElidedLabel(panel_.status(), OV::Font_::body(), OV::Palette::ink2(), 2));
    // New pairings are paused while someone guesses the code: in sight for as long as it lasts,
    // whatever the status line above says meanwhile.
    if (const auto pause = panel_.pairingPauseText()) {
        auto* paused = ovLabel(*pause, OV::Font_::body(), OV::Palette::warn());
        paused->setObjectName("pairingPaused");
        paused->setWordWrap(true);
        texts->addWidget(paused);
    }
    row->addLayout(texts, 1);
    if (cannotListen) {
        auto* retry = new OVSecondaryButton(L10n::t("重试"), true, false);
        retry->setObjectName("retryListening");
        retry->setToolTip(qs(L10n::t("Orvane 每 30 秒会自动重试一次。")));
        connect(retry, &QPushButton::clicked, this, [this] {
            if (panel_.onRetryListening) panel_.onRetryListening();
        });
        row->addWidget(retry, 0, Qt::AlignTop);
    }
    if (connected) {
        auto* send = new OVSecondaryButton(L10n::t("发送文件…"), true, false);
        send->setSymbol("square.and.arrow.up");
        send->setToolTip(qs(L10n::t("把文件发给正在控制本机的设备")));
        connect(send, &QPushButton::clicked, this, [this] {
            if (panel_.onSendFile) panel_.onSendFile();
        });
        row->addWidget(send);
        auto* end = new OVSecondaryButton(L10n::t("断开"), true, true);
        end->setToolTip(qs(L10n::t("立即结束对方对这台 Mac 的控制")));
        connect(end, &QPushButton::clicked, this, [this] {
            if (panel_.onDisconnectController) panel_.onDisconnectController();
        });
        row->addWidget(end);
    }
    card->content()->addLayout(row);
    return card;
}

QWidget* ThisMacView::pairingCard() {
    auto* card = new OVCard(16);
    card->setObjectName("pairing");
    card->content()->setSpacing(10);
    card->content()->addWidget(new OVSectionTitle(L10n::t("配对码"), std::nullopt));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    // While the host cannot listen the code reaches nothing: it is shown greyed, cannot be copied,
    // and the hint says why.
    const bool usable = panel_.acceptsConnections();
    auto* code = ovLabel(ThisMacModel::spaced(panel_.pairingCode()), OV::Font_::code(),
                         usable ? OV::Palette::ink() : OV::Palette::ink3());
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(code);
    row->addStretch(1);
    copy_ = new OVSecondaryButton(L10n::t(copied_.isSet() ? "已复制" : "复制"), true, false);
    static_cast<OVSecondaryButton*>(copy_)->setSymbol(copied_.isSet() ? "checkmark" : "doc.on.doc");
    copy_->setEnabled(usable);
    connect(copy_, &QPushButton::clicked, this, [this] { copyCode(); });
    row->addWidget(copy_, 0, Qt::AlignBottom);
    card->content()->addLayout(row);
    auto* hint = ovLabel(usable ? L10n::t("在 iPhone、iPad 或另一台 Mac 的 Orvane 里输入。首次连接还需在这台 Mac 上点一次「信任」。")
                                : L10n::t("这台电脑重新接受连接之前，任何设备都无法用这个配对码连接。"),
                         OV::Font_::caption(), usable ? OV::Palette::ink2() : OV::Palette::warn());
    hint->setWordWrap(true);
    card->content()->addWidget(hint);
    return card;
}

void ThisMacView::copyCode() {
    // The stored code, without the display gap.
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(qs(panel_.pairingCode()));
    }
    copied_.copied();
}

namespace {
QWidget* infoRow(const std::string& label, const std::string& value) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(ovLabel(label, OV::Font_::body(), OV::Palette::ink2()));
    row->addStretch(1);
    auto* v = ovLabel(value, OV::Font_::mono(), OV::Palette::ink());
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(v);
    return w;
}
}  // namespace

QWidget* ThisMacView::networkCard() {
    auto* card = new OVCard(16);
    card->setObjectName("network");
    card->content()->setSpacing(10);
    card->content()->addWidget(new OVSectionTitle(L10n::t("地址"), std::nullopt));
    card->content()->addWidget(infoRow(L10n::t("局域网"), panel_.lanIP()));
    card->content()->addWidget(new OVDivider);
    card->content()->addWidget(infoRow("Tailscale", ThisMacModel::tailscaleText(panel_.tailscaleIP())));
    card->content()->addWidget(new OVDivider);
    card->content()->addWidget(infoRow(L10n::t("端口"), "52525"));
    return card;
}

QWidget* ThisMacView::requirementsCard() {
    const HostReadiness& readiness = panel_.readiness();
    auto* card = new OVCard(16);
    card->setObjectName("requirements");
    card->content()->setSpacing(6);
    card->content()->addWidget(new OVSectionTitle(L10n::t("权限"), ThisMacModel::requirementsTrailing(readiness, panel_.currentStatus())));
    QWidget* desktop = infoRow(L10n::t("桌面"), ThisMacModel::desktopName(readiness));
    desktop->layout()->setContentsMargins(0, 6, 0, 6);  // spaced as the requirement rows under it
    card->content()->addWidget(desktop);
    for (const ThisMacModel::RequirementRow& row : ThisMacModel::requirementRows(readiness)) {
        card->content()->addWidget(new OVDivider);
        auto* state = row.available ? new OVPill(L10n::t("已授权"), OV::Palette::ready(), false)
                                    : new OVPill(L10n::t("缺失"), OV::Palette::warn(), false);
        card->content()->addWidget(new OVRow(row.symbol, row.title, row.detail, state));
    }
    return card;
}

QWidget* ThisMacView::virtualDisplayCard() {
    auto* card = new OVCard(16);
    card->setObjectName("virtualDisplay");
    virtualSwitch_ = new OVSwitch;
    virtualSwitch_->setChecked(panel_.virtualDisplayOn());
    // The switch follows the state the shell publishes back; it never sets it itself.
    virtualSwitch_->onToggle = [this](bool on) {
        if (panel_.onToggleVirtualDisplay) panel_.onToggleVirtualDisplay(on);
    };
    card->content()->addWidget(
        new OVRow("tv.and.mediabox", L10n::t("虚拟显示器"),
                  L10n::t("iPad 可以按窗口大小自动适配。在这里手动打开的屏幕会保留到你关闭它。"), virtualSwitch_));
    return card;
}

QWidget* ThisMacView::trustedCard() {
    const auto& devices = panel_.trustedDevices();
    auto* card = new OVCard(16);
    card->setObjectName("trusted");
    card->content()->setSpacing(6);
    card->content()->addWidget(new OVSectionTitle(L10n::t("已信任的设备"), ThisMacModel::trustedTrailing(devices.size())));
    if (devices.empty()) {
        auto* empty = ovLabel(L10n::t("还没有设备连接过。设备首次连接并被你批准后会出现在这里。"), OV::Font_::body(),
                              OV::Palette::ink2());
        empty->setWordWrap(true);
        empty->setContentsMargins(0, 6, 0, 6);
        card->content()->addWidget(empty);
        return card;
    }
    bool first = true;
    for (const auto& device : devices) {
        if (!first) card->content()->addWidget(new OVDivider);
        first = false;
        auto* revoke = new OVSecondaryButton(L10n::t("吊销"), true, true);
        const std::string id = device.id;
        connect(revoke, &QPushButton::clicked, this, [this, id] {
            if (panel_.onRevokeDevice) panel_.onRevokeDevice(id);
        });
        card->content()->addWidget(new OVRow(ThisMacModel::glyph(device.name), device.name,
                                             L10n::t("自 %@", {ThisMacModel::dateText(device.since, L10n::lang())}),
                                             revoke, true));
    }
    return card;
}
