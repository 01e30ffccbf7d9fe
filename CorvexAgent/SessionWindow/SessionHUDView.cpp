#include "CorvexAgent/SessionWindow/SessionHUDView.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/UI/OVElidedLabel.h"
#include "CorvexAgent/UI/OVSymbol.h"

#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace {

// Palette values the toolbar shares with the rest of the interface.
// (The shared design components will own these once they land; the values are the palette's.)
const QColor kHudGlass(0x1D, 0x1D, 0x1F, int(0.72 * 255));
const QColor kBrand(0xE8, 0x40, 0x2A);
const QColor kBrandLight(0xFF, 0x6B, 0x4D);
const QColor kBrandDark(0xDB, 0x26, 0x20);

const QColor kToolTint(255, 255, 255, 230);
constexpr int kToolIcon = 15;

QString qs(const std::string& s) { return QString::fromStdString(s); }

class StatusDot final : public QWidget {
public:
    explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }
    HUDStatusKind kind = HUDStatusKind::busy;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor c;
        switch (kind) {
        case HUDStatusKind::ready: c = QColor(0x34, 0xC7, 0x59); break;
        case HUDStatusKind::busy: c = kBrand; break;
        case HUDStatusKind::warning: c = QColor(0xFF, 0x9F, 0x0A); break;
        case HUDStatusKind::error: c = QColor(0xFF, 0x3B, 0x30); break;
        }
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }
};

QWidget* divider(QWidget* parent) {
    auto* d = new QWidget(parent);
    d->setFixedSize(1, 16);
    d->setAutoFillBackground(true);
    QPalette pal = d->palette();
    pal.setColor(QPalette::Window, QColor(255, 255, 255, int(0.14 * 255)));
    d->setPalette(pal);
    return d;
}

constexpr int kToastWidest = 560;
constexpr int kEdge = 8;  // the least room between the capsule or a pill and the window's side
constexpr int kMenuTitleWidest = 360;  // a display's name in the switcher, in pixels
constexpr int kNameRoom = 160;         // the host's name before it gives way too, in pixels
constexpr int kToastGap = 8;  // between the capsule and a toast's clip, a tall toast and the transfer pill

QString pillStyle() {
    return "color: white; background: rgba(29,29,31,184); border-radius: 14px; padding: 7px 12px;";
}

}  // namespace

SessionHUDView::SessionHUDView(std::shared_ptr<SessionWindowSession> session, SessionHUDModel& model,
                               SessionHUDActions actions, QWidget* parent)
    : QWidget(parent), session_(std::move(session)), model_(model), actions_(std::move(actions)),
      forwardShortcuts_(session_->storedForwardShortcuts()), quality_(session_->storedQualityPreset()) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 7, 12, 7);
    row->setSpacing(10);

    // Leading group: status, name, pill, front application | frame rate.
    auto* dot = new StatusDot(this);
    statusDot_ = dot;
    // The host's name and its front application are the host's own words, of any length: they end in
    // "…" where the capsule runs out of room, and every other cell keeps its size.
    name_ = new OVElidedLabel(this);
    name_->setStyleSheet("color: white; font-weight: 600; font-size: 12px;");
    pill_ = new QLabel(this);
    pill_->setStyleSheet("color: rgba(255,255,255,230); font-weight: 700; font-size: 9px;"
                         "background: rgba(255,255,255,36); border-radius: 7px; padding: 2px 5px;");
    frontApp_ = new OVElidedLabel(this);
    frontApp_->setStyleSheet("color: rgba(255,255,255,153); font-size: 12px;");
    frameRate_ = new QLabel(this);
    frameRate_->setStyleSheet("color: rgba(255,255,255,191); font-size: 11px; font-family: monospace;");
    frameRate_->setMinimumWidth(96);
    frameRate_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    pill_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // The host's name and its front application are the host's own words: shown, never read as markup.
    for (QLabel* label : {name_, pill_, frontApp_, frameRate_}) label->setTextFormat(Qt::PlainText);
    name_->setObjectName("hostName");
    pill_->setObjectName("resolution");
    frontApp_->setObjectName("frontApplication");
    frameRate_->setObjectName("frameRate");
    auto* leading = new QHBoxLayout();
    leading->setSpacing(8);
    leading->addWidget(dot);
    leading->addWidget(name_);
    leading->addWidget(pill_);
    leading->addWidget(frontApp_);
    row->addLayout(leading);
    row->addWidget(divider(this));
    row->addWidget(frameRate_);
    row->addWidget(divider(this));

    // Tools.
    auto* tools = new QHBoxLayout();
    tools->setSpacing(4);
    displays_ = iconButton("display.2");
    displayMenu_ = new QMenu(displays_);
    displays_->setMenu(displayMenu_);
    displays_->setPopupMode(QToolButton::InstantPopup);
    clipboard_ = iconButton("doc.on.clipboard");
    connect(clipboard_, &QToolButton::clicked, this, [this] { session_->sendClipboardToRemote(); });
    files_ = iconButton("square.and.arrow.up");
    connect(files_, &QToolButton::clicked, this, [this] {
        if (actions_.sendFiles) actions_.sendFiles();
    });
    audio_ = iconButton("speaker.wave.2.fill");
    connect(audio_, &QToolButton::clicked, this,
            [this] { session_->setAudioEnabled(!session_->published().audioEnabled); });
    shortcuts_ = iconButton("slider.horizontal.3");
    shortcutsMenu_ = new QMenu(shortcuts_);
    shortcuts_->setMenu(shortcutsMenu_);
    shortcuts_->setPopupMode(QToolButton::InstantPopup);
    // The menus are rebuilt from the current state each time they open.
    connect(displayMenu_, &QMenu::aboutToShow, this, [this] { rebuildMenus(); });
    connect(shortcutsMenu_, &QMenu::aboutToShow, this, [this] { rebuildMenus(); });
    connect(displayMenu_, &QMenu::aboutToHide, this, [this] { noteHoverFromPointer(); });
    connect(shortcutsMenu_, &QMenu::aboutToHide, this, [this] { noteHoverFromPointer(); });
    for (auto* b : {displays_, clipboard_, files_, audio_, shortcuts_}) tools->addWidget(b);
    row->addLayout(tools);
    row->addWidget(divider(this));

    // Trailing group: full screen, Disconnect.
    auto* trailing = new QHBoxLayout();
    trailing->setSpacing(8);
    fullScreen_ = iconButton("arrow.up.left.and.arrow.down.right");
    connect(fullScreen_, &QToolButton::clicked, this, [this] {
        if (actions_.toggleFullScreen) actions_.toggleFullScreen();
    });
    disconnect_ = new QPushButton(this);
    disconnect_->setCursor(Qt::PointingHandCursor);
    disconnect_->setStyleSheet(QString("QPushButton { color: white; font-weight: 600; font-size: 11px; border: none;"
                                       "border-radius: 11px; padding: 5px 10px; background: qlineargradient("
                                       "x1:0, y1:0, x2:0, y2:1, stop:0 %1, stop:1 %2); }")
                                   .arg(kBrandLight.name(), kBrandDark.name()));
    connect(disconnect_, &QPushButton::clicked, this, [this] {
        if (actions_.disconnect) actions_.disconnect();
    });
    trailing->addWidget(fullScreen_);
    trailing->addWidget(disconnect_);
    row->addLayout(trailing);

    // The pills are siblings under the capsule.
    // The toast slides within a clip that starts under the capsule, so it never passes over it.
    toastClip_ = new QWidget(parent);
    toastClip_->setAttribute(Qt::WA_TransparentForMouseEvents);
    toastClip_->hide();
    toast_ = new QLabel(toastClip_);
    toast_->setStyleSheet(pillStyle() + "font-weight: 500; font-size: 12px;");
    toast_->setAttribute(Qt::WA_TransparentForMouseEvents);
    toast_->setTextFormat(Qt::PlainText);
    toast_->setObjectName("toast");
    transfer_ = new QWidget(parent);
    transfer_->setAttribute(Qt::WA_StyledBackground);
    transfer_->setObjectName("transferPill");
    transfer_->setStyleSheet("#transferPill { background: rgba(29,29,31,184); border-radius: 14px; }"
                             "QLabel { color: white; font-size: 11px; }");
    auto* transferRow = new QHBoxLayout(transfer_);
    transferRow->setContentsMargins(12, 7, 12, 7);
    transferRow->setSpacing(8);
    transferIcon_ = new QLabel(transfer_);
    transferName_ = new OVElidedLabel(transfer_);  // the file's name as the peer gave it
    transferName_->setTextFormat(Qt::PlainText);
    transferName_->setObjectName("transferName");
    transferBar_ = new QProgressBar(transfer_);
    transferBar_->setRange(0, 1000);
    transferBar_->setTextVisible(false);
    transferBar_->setFixedSize(90, 6);
    transferRow->addWidget(transferIcon_);
    transferRow->addWidget(transferName_);
    transferRow->addWidget(transferBar_);
    transfer_->setAttribute(Qt::WA_TransparentForMouseEvents);
    transfer_->hide();

    fade_ = new QGraphicsOpacityEffect(this);
    fade_->setOpacity(1);
    setGraphicsEffect(fade_);
    transition_ = new QVariantAnimation(this);
    transition_->setDuration(350);
    transition_->setEasingCurve(QEasingCurve::OutCubic);
    connect(transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        fade_->setOpacity(progress_);
        place();
    });
    connect(transition_, &QVariantAnimation::finished, this, [this] {
        if (!shown_) hide();
    });

    // The toast slides down from under the capsule while fading in, and leaves the same way.
    toastFade_ = new QGraphicsOpacityEffect(toast_);
    toastFade_->setOpacity(0);
    toast_->setGraphicsEffect(toastFade_);
    toastTransition_ = new QVariantAnimation(this);
    toastTransition_->setDuration(200);
    toastTransition_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(toastTransition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        toastProgress_ = value.toDouble();
        toastFade_->setOpacity(toastProgress_);
        place();
    });
    connect(toastTransition_, &QVariantAnimation::finished, this, [this] {
        if (!toastShown_) toastClip_->hide();
    });

    retranslate();
}

void SessionHUDView::retranslate() {
    displays_->setToolTip(qs(L10n::t("切换显示器")));
    clipboard_->setToolTip(qs(L10n::t("发送剪贴板到对方")));
    files_->setToolTip(qs(L10n::t("发送文件到对方…")));
    shortcuts_->setToolTip(qs(L10n::t("模式、画质与快捷键")));
    fullScreen_->setToolTip(qs(L10n::t("全屏（⌃⌘F）")));
    disconnect_->setText(qs(L10n::t("断开")));
    disconnect_->setToolTip(qs(L10n::t("断开连接")));
    // The menus take the language when they next open; the rest follows the state.
    refresh();
}

void SessionHUDView::setHitTesting(bool on) {
    setAttribute(Qt::WA_TransparentForMouseEvents, !on);
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents, !on);
}

void SessionHUDView::animateVisible(bool visible) {
    if (visible == shown_) return;
    shown_ = visible;
    setHitTesting(visible);
    if (visible) show();
    transition_->stop();
    transition_->setStartValue(progress_);
    transition_->setEndValue(visible ? 1.0 : 0.0);
    transition_->start();
}

QToolButton* SessionHUDView::iconButton(const char* symbol) {
    auto* b = new QToolButton(this);
    b->setAutoRaise(true);
    b->setFixedSize(26, 22);
    b->setIcon(OVSymbol::icon(symbol, kToolTint, kToolIcon));
    b->setIconSize(QSize(kToolIcon, kToolIcon));
    b->setProperty("symbol", symbol);
    b->setStyleSheet("QToolButton { color: rgba(255,255,255,230); font-size: 13px; border: none; }"
                     "QToolButton::menu-indicator { image: none; }");
    return b;
}

void SessionHUDView::refresh() {
    const auto& p = session_->published();
    status_ = SessionHUDState::statusKind(p.phase, p.videoReady);
    auto* dot = static_cast<StatusDot*>(statusDot_);
    if (dot->kind != status_) {
        dot->kind = status_;
        dot->update();
    }
    name_->setText(qs(p.macName));
    // The host's name keeps its room (up to a point) and the front application gives way first.
    name_->setMinimumWidth(std::min(name_->sizeHint().width(), kNameRoom));
    const auto pill = SessionHUDState::resolutionPill(p, model_.viewportPixels());
    pill_->setVisible(pill.has_value());
    if (pill) pill_->setText(qs(*pill));
    frontApp_->setVisible(!p.frontAppName.empty());
    frontApp_->setText(qs("· " + p.frontAppName));
    frameRate_->setText(qs(SessionHUDState::frameRateLine(p.stats)));
    displays_->setVisible(p.displays.size() >= 2);
    const auto audio = SessionHUDState::audioButton(p.audioEnabled);
    audio_->setIcon(OVSymbol::icon(audio.symbol, audio.active ? kBrandLight : kToolTint, kToolIcon));
    audio_->setProperty("symbol", qs(audio.symbol));
    audio_->setToolTip(qs(audio.help));
    audio_->setStyleSheet(QString("QToolButton { color: %1; font-size: 13px; border: none; }")
                              .arg(audio.active ? kBrandLight.name() : QString("rgba(255,255,255,230)")));

    // Hidden: not drawn and not hit, so the area under it reaches the remote.
    animateVisible(model_.visible());
    if (p.toast) toast_->setText(qs(*p.toast));
    // The pills belong to the capsule: they hide with it.
    const bool toastWanted = p.toast.has_value() && model_.visible();
    if (toastWanted != toastShown_) {
        toastShown_ = toastWanted;
        if (toastWanted) toastClip_->show();
        toastTransition_->stop();
        toastTransition_->setStartValue(toastProgress_);
        toastTransition_->setEndValue(toastWanted ? 1.0 : 0.0);
        toastTransition_->start();
    }
    if (p.transfer) {
        transferIcon_->setPixmap(
            OVSymbol::pixmap(p.transfer->sending ? "arrow.up.circle" : "arrow.down.circle", Qt::white, 14));
        transferName_->setText(qs(p.transfer->name));
        transferBar_->setValue(int(std::clamp(p.transfer->fraction, 0.0, 1.0) * 1000));
    }
    transfer_->setVisible(p.transfer.has_value() && model_.visible());
    adjustSize();
    place();
}

void SessionHUDView::place() {
    QWidget* container = parentWidget();
    if (!container) return;
    // Never wider than the window: the names give up their room first (they end in "…").
    QSize size = sizeHint();
    size.setWidth(std::max(minimumSizeHint().width(), std::min(size.width(), container->width() - 2 * kEdge)));
    const int x = (container->width() - size.width()) / 2;
    const int top = 10 - int(std::lround((1 - progress_) * 14));  // hidden: 14 pt higher
    setGeometry(x, top, size.width(), size.height());
    const int bottom = top + size.height();
    // A notice of a sentence or two wraps within the window instead of running past its edges.
    const int widest = std::max(160, std::min(kToastWidest, container->width() - 40));
    toast_->setWordWrap(false);
    const QSize natural = toast_->sizeHint();
    if (natural.width() > widest) {
        toast_->setWordWrap(true);
        toast_->resize(widest, toast_->heightForWidth(widest));
    } else {
        toast_->resize(natural);
    }
    // The toast's bottom edge sits 44 pt under the capsule's; a toast of several lines keeps a gap
    // below the capsule instead, and the transfer pill moves down with it.
    const int toastTop = bottom + std::max(int(SessionHUDState::kToastOffset) - toast_->height(), kToastGap);
    const int toastSlide = int(std::lround((1 - toastProgress_) * toast_->height()));
    const int clipTop = bottom + kToastGap;
    toastClip_->setGeometry((container->width() - toast_->width()) / 2, clipTop, toast_->width(),
                            toastTop + toast_->height() - clipTop);
    toast_->move(0, toastTop - toastSlide - clipTop);
    transfer_->adjustSize();
    transfer_->resize(std::max(transfer_->minimumSizeHint().width(),
                               std::min(transfer_->width(), container->width() - 2 * kEdge)),
                      transfer_->height());
    // Under a toast it stacks below it; it moves up as the toast leaves, not over it.
    const int alone = bottom + int(SessionHUDState::transferOffset(false));
    const int stacked = std::max(bottom + int(SessionHUDState::transferOffset(true)),
                                 toastTop + toast_->height() + kToastGap + transfer_->height());
    const int transferBottom =
        toastShown_ ? stacked : alone + int(std::lround((stacked - alone) * (toastClip_->isVisible() ? toastProgress_ : 0)));
    transfer_->move((container->width() - transfer_->width()) / 2, transferBottom - transfer_->height());
    toastClip_->raise();
    transfer_->raise();
}

void SessionHUDView::rebuildMenus() {
    const auto& p = session_->published();
    displayMenu_->clear();
    for (const auto& item : SessionHUDState::displayItems(p.displays)) {
        // No mnemonic from a host's name, and no menu as wide as the screen from a long one (the
        // current display's mark stays).
        QString title = qs(item.title);
        const QString mark = QStringLiteral("  \u2713");
        const bool marked = item.isCurrent && title.endsWith(mark);
        if (marked) title.chop(mark.size());
        title = displayMenu_->fontMetrics().elidedText(title, Qt::ElideRight, kMenuTitleWidest) + (marked ? mark : QString());
        QAction* a = displayMenu_->addAction(title.replace(u'&', QStringLiteral("&&")));
        a->setProperty("symbol", qs(item.symbol));
        a->setIcon(OVSymbol::icon(item.symbol, QColor(0x6E, 0x6E, 0x73), 16));
        const uint32_t id = item.id;
        if (!item.isCurrent) {
            connect(a, &QAction::triggered, this, [this, id] {
                if (actions_.selectDisplay) actions_.selectDisplay(id);
            });
        }
    }

    QMenu* m = shortcutsMenu_;
    m->clear();
    m->addSection(qs(L10n::t("发送到对方")));
    for (const auto& item : SessionHUDState::shortcutItems(p.hostDoesDesktopShortcuts)) {
        QAction* a = m->addAction(qs(item.title));
        connect(a, &QAction::triggered, this, [this, messages = item.messages] {
            for (const auto& message : messages) session_->send(message);
        });
    }
    m->addSection(qs(L10n::t("模式")));
    for (const auto& [mode, choice] : SessionHUDState::modeItems(p)) {
        QAction* a = m->addAction(qs(choice.title));
        a->setCheckable(true);
        a->setChecked(choice.checked);
        a->setEnabled(choice.enabled);
        connect(a, &QAction::triggered, this, [this, mode = mode] {
            if (actions_.setMode) actions_.setMode(mode);
        });
    }
    const auto curtain = SessionHUDState::curtainToggle(p);
    QAction* curtainAction = m->addAction(qs(curtain.title));
    curtainAction->setCheckable(curtain.checkable);
    curtainAction->setChecked(curtain.checked);
    curtainAction->setEnabled(curtain.enabled);
    connect(curtainAction, &QAction::toggled, this, [this](bool on) { session_->setCurtain(on); });
    if (auto line = SessionHUDState::curtainStatusLine(p, session_->curtainStatusText())) {
        m->addAction(qs(*line))->setEnabled(false);
    }
    m->addSection(qs(L10n::t("画质")));
    if (auto line = SessionHUDState::streamLine(p)) m->addAction(qs(*line))->setEnabled(false);
    for (const auto& [preset, choice] : SessionHUDState::qualityItems(quality_)) {
        QAction* a = m->addAction(qs(choice.title));
        a->setCheckable(true);
        a->setChecked(choice.checked);
        connect(a, &QAction::triggered, this, [this, preset = preset] {
            quality_ = preset;
            session_->applyQualityPreset(preset);
        });
    }
    const auto chroma = SessionHUDState::chroma444Toggle(p, quality_);
    QAction* chromaAction = m->addAction(qs(chroma.title));
    chromaAction->setCheckable(true);
    chromaAction->setChecked(chroma.checked);
    chromaAction->setEnabled(chroma.enabled);
    connect(chromaAction, &QAction::toggled, this, [this](bool on) { session_->setChroma444(on); });
    m->addSeparator();
    QAction* forward = m->addAction(qs(L10n::t("⌘ 快捷键发给对方")));
    forward->setObjectName("forwardShortcuts");
    forward->setCheckable(true);
    forward->setChecked(forwardShortcuts_);
    connect(forward, &QAction::toggled, this, [this](bool on) {
        forwardShortcuts_ = on;
        session_->storeForwardShortcuts(on);
        if (actions_.setForwardsKeyEquivalents) actions_.setForwardsKeyEquivalents(on);
    });
    QAction* pin = m->addAction(qs(L10n::t("固定工具条")));
    pin->setObjectName("pinToolbar");
    pin->setCheckable(true);
    pin->setChecked(model_.pinned());
    connect(pin, &QAction::toggled, this, [this](bool on) { model_.setPinned(on); });
}

void SessionHUDView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(capsule, kHudGlass);
    p.setPen(QPen(QColor(255, 255, 255, int(0.12 * 255)), 1));
    p.drawPath(capsule);
}

// While a menu of the toolbar is open it holds the pointer: the toolbar gets no leave when the menu
// closes with the pointer elsewhere (an item below the toolbar was chosen), and may get an enter it
// never follows with a leave. Only a pointer really over the capsule counts as hovering.
void SessionHUDView::noteHoverFromPointer() { model_.setHovering(rect().contains(mapFromGlobal(QCursor::pos()))); }

void SessionHUDView::enterEvent(QEnterEvent* event) {
    noteHoverFromPointer();
    QWidget::enterEvent(event);
}

void SessionHUDView::leaveEvent(QEvent* event) {
    model_.setHovering(false);
    QWidget::leaveEvent(event);
}
