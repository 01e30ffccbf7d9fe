#include "CorvexAgent/UI/MenuBarPopoverView.h"

#include "CorvexAgent/Common/SystemInfo.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/AppVersion.h"
#include "CorvexAgent/Shell/PanelState.h"
#include "CorvexAgent/UI/PopoverModel.h"
#include "CorvexAgent/UI/UIDates.h"
#include "CorvexAgent/Viewer/ViewerCoordinator.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <tuple>

namespace {

// A clickable row with a soft highlight under the pointer.
class PopoverRow : public QAbstractButton {
public:
    PopoverRow() {
        row_ = new QHBoxLayout(this);
        row_->setContentsMargins(8, 7, 8, 7);
        row_->setSpacing(10);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
    }
    QHBoxLayout* row() const { return row_; }
    QSize sizeHint() const override { return row_->sizeHint(); }
    void finish() {
        for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!underMouse()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(rect(), 8, 8);
        p.fillPath(path, OV::Palette::hairline());
    }
    void enterEvent(QEnterEvent* e) override {
        update();
        QAbstractButton::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override {
        update();
        QAbstractButton::leaveEvent(e);
    }

private:
    QHBoxLayout* row_;
};

QLabel* glyph(const std::string& symbol, int size, const QColor& color, int width) {
    auto* l = new QLabel;
    l->setFixedWidth(width);
    l->setAlignment(Qt::AlignCenter);
    l->setPixmap(OVSymbol::pixmap(symbol, color, size));
    return l;
}

QWidget* padded(QWidget* inner, int left, int top, int right, int bottom) {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(left, top, right, bottom);
    l->addWidget(inner);
    return w;
}

QFont weighted(QFont f, QFont::Weight w) {
    f.setWeight(w);
    return f;
}

// A warm, rounded panel behind a block (the pairing code, the notice of what is missing).
class TintedBlock : public QAbstractButton {
public:
    explicit TintedBlock(QColor fill) : fill_(std::move(fill)) {}
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(rect(), 10, 10);
        p.fillPath(path, fill_);
    }

private:
    QColor fill_;
};

// The popover's fixed width, and what it leaves a notice's texts: the section's padding, the
// notice's margins, the triangle and the space after it.
constexpr int kPopoverWidth = 320;
constexpr int kNoticeTextWidth = kPopoverWidth - 2 * 16 - 2 * 10 - 16 - 8;

// A warning in the popover: the triangle, a bold line and a caption under it (none when `detail` is
// empty); `row` is where a caller adds what follows the texts.
TintedBlock* warningNotice(const std::string& title, const std::string& detail, QHBoxLayout*& row) {
    auto* notice = new TintedBlock(OV::withOpacity(OV::Palette::warn(), 0.10));
    row = new QHBoxLayout(notice);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    row->addWidget(glyph("exclamationmark.triangle.fill", 14, OV::Palette::warn(), 16), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    for (const auto& [text, font, color] : {std::tuple{title, OV::Font_::bodyStrong(), OV::Palette::ink()},
                                             std::tuple{detail, OV::Font_::caption(), OV::Palette::ink2()}}) {
        if (text.empty()) continue;
        auto* line = ovLabel(text, font, color);
        line->setWordWrap(true);
        // The notice is a button, whose layout keeps the height of its size hint: a wrapped line
        // gets the height it needs at the width the popover leaves it.
        line->setMinimumHeight(line->heightForWidth(kNoticeTextWidth));
        texts->addWidget(line);
    }
    row->addLayout(texts, 1);
    return notice;
}

}  // namespace

MenuBarPopoverView::MenuBarPopoverView(PanelState& panel, ViewerCoordinator& viewer, DispatchQueuePtr mainQueue,
                                       std::function<void(MainSection)> openMain,
                                       std::function<void(const PairedMac&)> connectRecent, QWidget* parent)
    : QWidget(parent),
      panel_(panel),
      viewer_(viewer),
      openMain_(std::move(openMain)),
      connectRecent_(std::move(connectRecent)),
      copied_(std::move(mainQueue), 1.2) {
    setFixedWidth(kPopoverWidth);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, OV::Palette::surface());
    setPalette(pal);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    refresh();
    auto later = [this] { refresh(); };
    panelToken_ = panel_.observe(later);
    viewerToken_ = viewer_.observe(later);
    pairedToken_ = viewer_.paired().observe(later);
    browserToken_ = viewer_.browser().observe(later);
    copied_.setOnChange(later);
}

MenuBarPopoverView::~MenuBarPopoverView() {
    panel_.removeObserver(panelToken_);
    viewer_.removeObserver(viewerToken_);
    viewer_.paired().removeObserver(pairedToken_);
    viewer_.browser().removeObserver(browserToken_);
}

QString MenuBarPopoverView::codeText() const { return code_ ? code_->text() : QString(); }

void MenuBarPopoverView::refresh() {
    recents_.clear();
    add_ = nullptr;
    copy_ = nullptr;
    code_ = nullptr;
    updatePill_ = nullptr;
    sessionRows_.clear();
    auto* fresh = new QWidget;
    auto* column = new QVBoxLayout(fresh);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(padded(header(), 16, 14, 16, 12));
    column->addWidget(new OVDivider);
    column->addWidget(padded(thisMacSection(), 16, 16, 16, 16));
    column->addWidget(new OVDivider);
    column->addWidget(padded(remoteSection(), 8, 10, 8, 10));
    column->addWidget(new OVDivider);
    column->addWidget(padded(footer(), 16, 10, 16, 10));
    if (body_) {
        body_->hide();
        body_->deleteLater();
    }
    body_ = fresh;
    layout()->addWidget(fresh);
}

QWidget* MenuBarPopoverView::header() {
    auto* w = new QWidget;
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* first = new QHBoxLayout;
    first->setSpacing(10);
    first->addWidget(new OVBrandMark(28));
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    names->addWidget(ovLabel("Orvane", OV::Font_::system(13, QFont::DemiBold), OV::Palette::ink()));
    names->addWidget(ovLabel(SystemInfo::computerName(), OV::Font_::caption(), OV::Palette::ink2()));
    first->addLayout(names, 1);
    first->addSpacing(4);
    first->addWidget(ovLabel(L10n::t("版本 %@", {AppVersion::current()}), OV::Font_::caption(), OV::Palette::ink2()));
    column->addLayout(first);
    if (PopoverModel::showsUpdatePill(panel_.availableVersion(), bool(panel_.onCheckForUpdates))) {
        auto* pill = new TintedBlock(Qt::transparent);
        auto* l = new QHBoxLayout(pill);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(new OVPill(L10n::t("更新至 %@…", {*panel_.availableVersion()}), OV::Palette::brand(), false));
        pill->setToolTip(qs(L10n::t("检查更新…")));
        pill->setCursor(Qt::PointingHandCursor);
        connect(pill, &QAbstractButton::clicked, this, [this] {
            if (panel_.onCheckForUpdates) panel_.onCheckForUpdates();
        });
        updatePill_ = pill;
        column->addWidget(pill, 0, Qt::AlignLeft);
    }
    return w;
}

QWidget* MenuBarPopoverView::thisMacSection() {
    auto* w = new QWidget;
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    if (!panel_.readiness().controllable()) {
        QHBoxLayout* row = nullptr;
        auto* notice = warningNotice(L10n::t("还差系统权限，其它设备暂时连不上"),
                                     PopoverModel::missingRequirements(panel_.readiness()), row);
        row->addSpacing(4);
        row->addWidget(glyph("chevron.right", 11, OV::Palette::ink3(), 12));
        for (auto* child : notice->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
        notice->setCursor(Qt::PointingHandCursor);
        connect(notice, &QAbstractButton::clicked, this, [this] { openMain_(MainSection::thisMac); });
        column->addWidget(notice);
    }
    if (!panel_.acceptsConnections()) {
        QHBoxLayout* row = nullptr;
        auto* notice = warningNotice(L10n::t("这台电脑无法接受连接"), panel_.status(), row);
        notice->setObjectName("cannotListen");
        auto* retry = new OVSecondaryButton(L10n::t("重试"), true, false);
        retry->setToolTip(qs(L10n::t("Orvane 每 30 秒会自动重试一次。")));
        connect(retry, &QPushButton::clicked, this, [this] {
            if (panel_.onRetryListening) panel_.onRetryListening();
        });
        row->addWidget(retry, 0, Qt::AlignVCenter);
        column->addWidget(notice);
    }
    // New pairings are paused while someone guesses the code: said for as long as it lasts, also
    // while a viewer is connected.
    if (const auto pause = panel_.pairingPauseText()) {
        QHBoxLayout* row = nullptr;
        auto* notice = warningNotice(*pause, std::string(), row);
        notice->setObjectName("pairingPaused");
        column->addWidget(notice);
    }
    if (panel_.connected()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(new OVIconBadge("dot.radiowaves.left.and.right", OV::Palette::ready(), 30));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(ovLabel(L10n::t("正在被控制"), OV::Font_::caption(), OV::Palette::ink2()));
        texts->addWidget(ovElidedLabel(PopoverModel::controllerText(panel_.controllerName()), OV::Font_::bodyStrong(),
                                       OV::Palette::ink()));
        row->addLayout(texts, 1);
        auto* end = new OVSecondaryButton(L10n::t("断开"), true, true);
        end->setToolTip(qs(L10n::t("立即结束对方对这台 Mac 的控制")));
        connect(end, &QPushButton::clicked, this, [this] {
            if (panel_.onDisconnectController) panel_.onDisconnectController();
        });
        row->addWidget(end);
        column->addLayout(row);
        return w;
    }
    // No code is offered while no device could reach this computer with it.
    if (!panel_.acceptsConnections()) return w;
    auto* block = new TintedBlock(OV::Palette::surfaceSunken());
    auto* inner = new QVBoxLayout(block);
    inner->setContentsMargins(12, 12, 12, 12);
    inner->setSpacing(4);
    auto* caption = new QHBoxLayout;
    caption->setSpacing(6);
    caption->addWidget(new OVStatusDot(OVStatus::idle));
    caption->addWidget(ovLabel(L10n::t("等待连接 · 配对码"), OV::Font_::caption(), OV::Palette::ink2()), 1);
    inner->addLayout(caption);
    auto* codeRow = new QHBoxLayout;
    code_ = ovLabel(PopoverModel::spaced(panel_.pairingCode()), OV::Font_::system(24, QFont::Medium), OV::Palette::ink());
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    codeRow->addWidget(code_);
    codeRow->addStretch(1);
    auto* copy = new QToolButton;
    copy->setAutoRaise(true);
    copy->setToolTip(qs(L10n::t("复制")));
    copy->setFixedSize(24, 24);
    copy->setIcon(OVSymbol::icon(copied_.isSet() ? "checkmark" : "doc.on.doc", OV::Palette::ink2(), 16));
    connect(copy, &QToolButton::clicked, this, [this] {
        if (auto* clipboard = QGuiApplication::clipboard()) {
            clipboard->clear();
            clipboard->setText(qs(panel_.pairingCode()));
        }
        copied_.copied();
    });
    copy_ = copy;
    codeRow->addWidget(copy);
    inner->addLayout(codeRow);
    column->addWidget(block);
    return w;
}

PopoverSessionRow::PopoverSessionRow(const std::shared_ptr<ViewerSession>& session, QWidget* parent)
    : QWidget(parent), parts_(session, OV::Palette::ink3()) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(10);
    row->addWidget(parts_.dot());
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* title = ovElidedLabel("", OV::Font_::body(), OV::Palette::ink());
    texts->addWidget(title);
    texts->addWidget(parts_.stats());
    row->addLayout(texts, 1);
    row->addWidget(parts_.disconnectButton());
    parts_.follow([title](const ViewerSession::Published& p) { ovSetText(title, L10n::t("正在控制 %@", {p.macName})); });
}

QWidget* MenuBarPopoverView::remoteSection() {
    auto* w = new QWidget;
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    QFont titleFont = weighted(OV::Font_::caption(), QFont::DemiBold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
    auto* title = ovLabel(L10n::t("控制其它 Mac"), titleFont, OV::Palette::ink2());
    title->setContentsMargins(8, 0, 8, 4);
    column->addWidget(title);

    for (const auto& session : viewer_.sessions())
        if (session && session->published().phase.isLive()) {
            auto* row = new PopoverSessionRow(session);
            sessionRows_.push_back(row);
            column->addWidget(row);
        }

    for (const auto& mac : PopoverModel::recents(viewer_.paired().macs(), SessionFacts::of(viewer_.sessions()))) {
        auto* row = new PopoverRow;
        row->row()->addWidget(glyph(OVDeviceGlyph::symbol(mac.kind), 14, OV::Palette::ink2(), 22));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(ovElidedLabel(mac.name, OV::Font_::body(), OV::Palette::ink()));
        if (mac.lastConnectedAt)
            texts->addWidget(ovLabel(
                L10n::t("上次 %@", {UIDates::relative(*mac.lastConnectedAt + UIDates::referenceDateOffset, UIDates::now(),
                                                      L10n::lang())}),
                OV::Font_::caption(), OV::Palette::ink3()));
        row->row()->addLayout(texts, 1);
        if (viewer_.isNearby(mac)) {
            auto* dot = new OVStatusDot(OVStatus::ready);
            dot->setToolTip(qs(L10n::t("在线")));
            row->row()->addWidget(dot);
        }
        row->row()->addWidget(ovLabel(L10n::t("连接"), weighted(OV::Font_::caption(), QFont::Medium), OV::Palette::brand()));
        row->finish();
        connect(row, &QAbstractButton::clicked, this, [this, mac] {
            if (connectRecent_) connectRecent_(mac);
        });
        recents_.push_back(row);
        column->addWidget(row);
    }

    auto* add = new PopoverRow;
    add->row()->addWidget(glyph("plus.circle", 14, OV::Palette::ink2(), 22));
    add->row()->addWidget(ovLabel(PopoverModel::addRowText(), OV::Font_::body(),
                                  OV::Palette::ink()),
                          1);
    add->finish();
    connect(add, &QAbstractButton::clicked, this, [this] { openMain_(MainSection::connect); });
    add_ = add;
    column->addWidget(add);
    return w;
}

QWidget* MenuBarPopoverView::footer() {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    auto* open = new OVSecondaryButton(L10n::t("打开 Orvane"), true, false);
    open->setSymbol("macwindow");
    connect(open, &QPushButton::clicked, this, [this] { openMain_(MainSection::thisMac); });
    row->addWidget(open);
    row->addStretch(1);
    auto plain = [&](const std::string& text, std::function<void()> action) {
        auto* b = new QToolButton;
        b->setAutoRaise(true);
        b->setText(qs(text));
        b->setFont(OV::Font_::caption());
        b->setCursor(Qt::PointingHandCursor);
        connect(b, &QToolButton::clicked, this, std::move(action));
        row->addWidget(b);
    };
    plain(L10n::t("设置…"), [this] { openMain_(MainSection::settings); });
    row->addWidget(ovLabel("\u00B7", OV::Font_::caption(), OV::Palette::ink3()));
    plain(L10n::t("退出"), [this] {
        if (panel_.onQuit) panel_.onQuit();
    });
    return w;
}
