#include "CorvexAgent/UI/OVComponents.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

QString qs(const std::string& text) { return QString::fromStdString(text); }

namespace {
QLabel* styled(QLabel* label, const QFont& font, const QColor& color) {
    label->setFont(font);
    // Inside buttons a label draws with the button's text role: set every text role.
    QPalette pal = label->palette();
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) pal.setColor(role, color);
    label->setPalette(pal);
    label->setTextFormat(Qt::PlainText);
    return label;
}
}  // namespace

QLabel* ovLabel(const std::string& text, const QFont& font, const QColor& color, QWidget* parent) {
    return styled(new QLabel(qs(text), parent), font, color);
}

OVElidedLabel* ovElidedLabel(const std::string& text, const QFont& font, const QColor& color, int lines) {
    auto* label = new OVElidedLabel;
    styled(label, font, color);
    label->setMaximumLines(lines);
    label->setText(qs(text));
    return label;
}

void ovSetText(QLabel* label, const std::string& text) {
    const QString fresh = qs(text);
    if (label->text() != fresh) label->setText(fresh);
}

namespace {

QPainterPath rounded(const QRectF& r, double radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

// A stroke of `width` inside `rect`.
void strokeInside(QPainter& p, const QRectF& rect, double radius, const QColor& color, double width) {
    const double inset = width / 2;
    p.setPen(QPen(color, width));
    p.setBrush(Qt::NoBrush);
    p.drawPath(rounded(rect.adjusted(inset, inset, -inset, -inset), std::max(0.0, radius - inset)));
}

}  // namespace

OVCard::OVCard(int padding, QWidget* parent) : QFrame(parent) {
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(padding, padding, padding, padding);
    content_->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void OVCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(rounded(rect(), 14), OV::Palette::surface());
    strokeInside(p, rect(), 14, OV::Palette::hairline(), 1);
}

OVSectionTitle::OVSectionTitle(const std::string& text, const std::optional<std::string>& trailing, QWidget* parent)
    : QWidget(parent) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(4, 0, 4, 0);
    QFont font = OV::Font_::caption();
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    row_->addWidget(ovLabel(text, font, OV::Palette::ink2()));
    row_->addStretch(1);
    trailing_ = ovLabel("", OV::Font_::caption(), OV::Palette::ink3());
    row_->addWidget(trailing_);
    setTrailing(trailing);
}

void OVSectionTitle::setTrailing(const std::optional<std::string>& trailing) {
    trailing_->setText(trailing ? qs(*trailing) : QString());
    trailing_->setVisible(trailing.has_value());
}

void OVSectionTitle::addAccessory(QWidget* widget) { row_->addWidget(widget); }

OVStatusDot::OVStatusDot(OVStatus status, QWidget* parent) : QWidget(parent), status_(status) {
    setFixedSize(22, 22);
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    pulse_->setDuration(1200);
    pulse_->setEasingCurve(QEasingCurve::OutCubic);
    pulse_->setLoopCount(-1);
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        phase_ = v.toDouble();
        if (status_ == OVStatus::busy) update();
    });
}

void OVStatusDot::setStatus(OVStatus status) {
    if (status == status_) return;
    status_ = status;
    followVisibility();
    update();
}

// Show and hide events also come when the window is minimised or restored (isVisible() stays true
// then), so the dot keeps its own account of being on screen.
void OVStatusDot::showEvent(QShowEvent*) {
    onScreen_ = true;
    followVisibility();
}

void OVStatusDot::hideEvent(QHideEvent*) {
    onScreen_ = false;
    followVisibility();
}

bool OVStatusDot::pulsing() const { return pulse_->state() == QAbstractAnimation::Running; }

void OVStatusDot::followVisibility() {
    // Only a busy dot draws the ring, and only while it is on screen: a running animation keeps
    // Qt's animation timer ticking at the display rate, which would wake an idle program all day.
    // A dot that comes back starts its ring again from the dot's size.
    const bool wanted = status_ == OVStatus::busy && onScreen_;
    if (wanted && pulse_->state() != QAbstractAnimation::Running) {
        pulse_->start();
    } else if (!wanted && pulse_->state() != QAbstractAnimation::Stopped) {
        pulse_->stop();
        phase_ = 0;
    }
}

void OVStatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    p.setPen(Qt::NoPen);
    p.setBrush(OVStatusColor::of(status_));
    p.drawEllipse(c, 4, 4);
    if (status_ != OVStatus::busy) return;
    const double scale = 1.0 + 1.2 * phase_;
    QColor ring = OV::Palette::brand();
    ring.setAlphaF(float(0.6 * (1.0 - phase_)));
    p.setPen(QPen(ring, 2 * scale));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, 4 * scale, 4 * scale);
}

namespace {
QFont withWeight(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}
}  // namespace

OVPill::OVPill(const std::string& text, const QColor& tint, bool filled, QWidget* parent)
    : QWidget(parent), text_(qs(text)), tint_(tint), filled_(filled) {
    setFont(withWeight(OV::Font_::caption(), QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void OVPill::setLook(const std::string& text, const QColor& tint, bool filled) {
    const QString fresh = qs(text);
    if (fresh == text_ && tint == tint_ && filled == filled_) return;
    const bool resized = fresh != text_;
    text_ = fresh;
    tint_ = tint;
    filled_ = filled;
    if (resized) updateGeometry();
    update();
}

QSize OVPill::sizeHint() const {
    const QFontMetrics m(font());
    return {m.horizontalAdvance(text_) + 16, m.height() + 6};
}

void OVPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    p.fillPath(rounded(r, r.height() / 2), filled_ ? tint_ : OV::withOpacity(tint_, 0.12));
    p.setPen(filled_ ? QColor(Qt::white) : tint_);
    p.drawText(r, Qt::AlignCenter, text_);
}

OVPrimaryButton::OVPrimaryButton(const std::string& title, bool compact, QWidget* parent)
    : QPushButton(qs(title), parent), compact_(compact) {
    setFont(compact ? withWeight(OV::Font_::caption(), QFont::DemiBold) : OV::Font_::bodyStrong());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize OVPrimaryButton::sizeHint() const {
    const QFontMetrics m(font());
    const int h = compact_ ? 12 : 16, v = compact_ ? 6 : 9;
    return {m.horizontalAdvance(text()) + 2 * h, m.height() + 2 * v};
}

void OVPrimaryButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.45);
    QRectF r = rect();
    if (isDown()) {
        // Pressed: slightly smaller about the centre and a little translucent.
        p.setOpacity(p.opacity() * 0.85);
        const QPointF c = r.center();
        r = QRectF(c.x() - r.width() * 0.49, c.y() - r.height() * 0.49, r.width() * 0.98, r.height() * 0.98);
    }
    p.fillPath(rounded(r, 10), OV::brandGradient(r));
    p.setPen(Qt::white);
    p.drawText(r, Qt::AlignCenter, text());
}

OVSecondaryButton::OVSecondaryButton(const std::string& title, bool compact, bool destructive, QWidget* parent)
    : QPushButton(qs(title), parent), compact_(compact), destructive_(destructive) {
    setFont(compact ? withWeight(OV::Font_::caption(), QFont::Medium) : OV::Font_::bodyStrong());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void OVSecondaryButton::setSymbol(const std::string& symbol) {
    symbol_ = symbol;
    updateGeometry();
    update();
}

QSize OVSecondaryButton::sizeHint() const {
    const QFontMetrics m(font());
    const int h = compact_ ? 10 : 14, v = compact_ ? 5 : 8;
    const int symbol = symbol_.empty() ? 0 : m.height() + 4;
    return {m.horizontalAdvance(text()) + symbol + 2 * h, m.height() + 2 * v};
}

void OVSecondaryButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.45);
    const QRectF r = rect();
    p.fillPath(rounded(r, 10), isDown() ? OV::Palette::hairline() : OV::Palette::surfaceSunken());
    strokeInside(p, r, 10, OV::Palette::hairline(), 1);
    const QColor label = destructive_ ? OV::Palette::error() : OV::Palette::ink();
    QRectF textRect = r;
    if (!symbol_.empty()) {
        const QFontMetrics m(font());
        const int s = m.height();
        const double total = s + 4 + m.horizontalAdvance(text());
        const double x = r.center().x() - total / 2;
        p.drawPixmap(QPointF(x, r.center().y() - s / 2.0), OVSymbol::pixmap(symbol_, label, s));
        textRect.setLeft(x + s + 4);
        p.setPen(label);
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
        return;
    }
    p.setPen(label);
    p.drawText(textRect, Qt::AlignCenter, text());
}

OVIconBadge::OVIconBadge(const std::string& symbol, const QColor& tint, int size, QWidget* parent)
    : QWidget(parent), symbol_(symbol), tint_(tint), size_(size) {
    setFixedSize(size, size);
}

void OVIconBadge::setTint(const QColor& tint) {
    tint_ = tint;
    update();
}

void OVIconBadge::setSymbol(const std::string& symbol) {
    symbol_ = symbol;
    update();
}

void OVIconBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(rounded(rect(), 0.3 * size_), OV::withOpacity(tint_, 0.12));
    const int s = int(0.46 * size_);
    p.drawPixmap((size_ - s) / 2, (size_ - s) / 2, OVSymbol::pixmap(symbol_, tint_, s));
}

OVRow::OVRow(const std::string& icon, const std::string& title, const std::optional<std::string>& subtitle,
             QWidget* trailing, bool titleIsName, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(12);
    auto* glyph = new QLabel;
    glyph->setFixedWidth(20);
    glyph->setAlignment(Qt::AlignCenter);
    glyph->setPixmap(OVSymbol::pixmap(icon, OV::Palette::ink2(), 14));
    row->addWidget(glyph);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    if (titleIsName) {
        texts->addWidget(ovElidedLabel(title, OV::Font_::body(), OV::Palette::ink()));
    } else {
        auto* titleLabel = ovLabel(title, OV::Font_::body(), OV::Palette::ink());
        titleLabel->setWordWrap(true);
        texts->addWidget(titleLabel);
    }
    if (subtitle) {
        auto* sub = ovLabel(*subtitle, OV::Font_::caption(), OV::Palette::ink2());
        sub->setWordWrap(true);
        texts->addWidget(sub);
    }
    row->addLayout(texts, 1);
    row->addSpacing(12);
    if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
}

OVDivider::OVDivider(QWidget* parent) : QFrame(parent) {
    setFixedHeight(1);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, OV::Palette::hairline());
    setPalette(pal);
}

OVBrandMark::OVBrandMark(int size, QWidget* parent) : QWidget(parent), size_(size) { setFixedSize(size, size); }

void OVBrandMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0, 0, size_, size_);
    p.fillPath(rounded(r, 0.28 * size_), OV::brandGradient(r));
    const double side = 0.55 * size_;
    const QRectF arrow(r.center().x() - side / 2 + 0.02 * size_, r.center().y() - side / 2 - 0.01 * size_, side, side);
    p.fillPath(BrandCursorShape::path(arrow), Qt::white);
}

OVHoverLift::OVHoverLift(QWidget* parent) : QAbstractButton(parent) {
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(16, 16, 16, 16);
    content_->setSpacing(10);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QSize OVHoverLift::sizeHint() const { return content_->sizeHint(); }

void OVHoverLift::enterEvent(QEnterEvent* e) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(e);
}

void OVHoverLift::leaveEvent(QEvent* e) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void OVHoverLift::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(rounded(rect(), 14), OV::Palette::surface());
    strokeInside(p, rect(), 14, OV::Palette::hairline(), 1);
    if (hovering_) strokeInside(p, rect(), 14, OV::withOpacity(OV::Palette::brand(), 0.45), 1.5);
}

namespace {

// The canvas fade over the top of a page's scroll area; lets the pointer through.
class TopFade : public QWidget {
public:
    explicit TopFade(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedHeight(16);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, OV::Palette::canvas());
        g.setColorAt(1, OV::withOpacity(OV::Palette::canvas(), 0));
        p.fillRect(rect(), g);
    }
};

// Keeps the fade across the scroll area's top, 16 from its trailing edge (the scroll bar stays bare).
class FadedScrollArea : public QScrollArea {
public:
    explicit FadedScrollArea(QWidget* parent) : QScrollArea(parent), fade_(new TopFade(this)) {}

protected:
    void resizeEvent(QResizeEvent* e) override {
        QScrollArea::resizeEvent(e);
        fade_->setGeometry(0, 0, std::max(0, width() - 16), 16);
        fade_->raise();
    }

private:
    TopFade* fade_;
};

// Centres a column of at most 720 pixels, leading-aligned inside.
QWidget* limited(QLayout* inner, QWidget* parent) {
    auto* outer = new QWidget(parent);
    auto* row = new QHBoxLayout(outer);
    row->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget;
    column->setLayout(inner);
    column->setMaximumWidth(720 + inner->contentsMargins().left() + inner->contentsMargins().right());
    row->addWidget(column, 1);
    return outer;
}

}  // namespace

OVPage::OVPage(const std::string& title, const std::optional<std::string>& subtitle, QWidget* parent)
    : QWidget(parent) {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, OV::Palette::canvas());
    setPalette(pal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(32, 40, 32, 4);
    header->setSpacing(4);
    title_ = ovLabel(title, OV::Font_::title(), OV::Palette::ink());
    header->addWidget(title_);
    if (subtitle) {
        auto* sub = ovLabel(*subtitle, OV::Font_::body(), OV::Palette::ink2());
        sub->setWordWrap(true);
        header->addWidget(sub);
    }
    column->addWidget(limited(header, this));

    auto* scroll = new FadedScrollArea(this);
    scroll_ = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    body->setAutoFillBackground(true);
    body->setPalette(pal);
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    content_ = new QVBoxLayout;
    content_->setContentsMargins(32, 16, 32, 32);
    content_->setSpacing(16);
    bodyColumn->addWidget(limited(content_, body));
    bodyColumn->addStretch(1);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);
    connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { applyPendingScroll(); });
    // The reader scrolling (wheel, keys, the bar) takes over from a position still waiting.
    connect(scroll->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { pendingScroll_.reset(); });
}

void OVPage::setTitle(const std::string& title) { title_->setText(qs(title)); }

int OVPage::scrollPosition() const { return pendingScroll_.value_or(scroll_->verticalScrollBar()->value()); }

void OVPage::restoreScrollPosition(int position) {
    // The scroll bar's range follows the new content only once its widgets are shown and laid out, a
    // few events later, and may first shrink to the old content gone and the new not yet measured:
    // the position is kept until a new range reaches it.
    pendingScroll_ = position;
    scroll_->verticalScrollBar()->setValue(position);
}

void OVPage::applyPendingScroll() {
    if (!pendingScroll_) return;
    QScrollBar* bar = scroll_->verticalScrollBar();
    bar->setValue(*pendingScroll_);
    if (bar->maximum() >= *pendingScroll_) pendingScroll_.reset();
}

OVSwitch::OVSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onToggle) onToggle(!isChecked());
    });
}

void OVSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.45);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? OV::Palette::brand() : OV::Palette::idle());
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double d = track.height() - 4;
    const double x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}
