#include "CorvexAgent/SessionWindow/SessionOverlayView.h"

#include "CorvexAgent/UI/OVElidedLabel.h"

#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The brand mark: a rounded square in the brand gradient with a white arrow.
class BrandMark final : public QWidget {
public:
    BrandMark(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double s = width();
        QLinearGradient g(0, 0, 0, s);
        g.setColorAt(0, QColor(0xFF, 0x6B, 0x4D));
        g.setColorAt(1, QColor(0xDB, 0x26, 0x20));
        QPainterPath square;
        square.addRoundedRect(QRectF(0, 0, s, s), 0.28 * s, 0.28 * s);
        p.fillPath(square, g);
        const double a = 0.55 * s, x0 = (s - a) / 2 + 0.02 * s, y0 = (s - a) / 2 - 0.01 * s;
        QPainterPath arrow;
        arrow.moveTo(x0 + 0.18 * a, y0 + 0.08 * a);
        arrow.lineTo(x0 + 0.82 * a, y0 + 0.50 * a);
        arrow.lineTo(x0 + 0.52 * a, y0 + 0.58 * a);
        arrow.lineTo(x0 + 0.68 * a, y0 + 0.88 * a);
        arrow.lineTo(x0 + 0.56 * a, y0 + 0.94 * a);
        arrow.lineTo(x0 + 0.40 * a, y0 + 0.64 * a);
        arrow.lineTo(x0 + 0.18 * a, y0 + 0.84 * a);
        arrow.closeSubpath();
        p.fillPath(arrow, Qt::white);
    }
};

// A small indeterminate spinner, tinted white; it turns only while shown.
class Spinner final : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
        setFixedSize(18, 18);
        timer_->setInterval(50);
        connect(timer_, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 30) % 360;
            update();
        });
    }

protected:
    void showEvent(QShowEvent*) override { timer_->start(); }
    void hideEvent(QHideEvent*) override { timer_->stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(255, 255, 255, 220), 2, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(2, 2, width() - 4, height() - 4), -angle_ * 16, 270 * 16);
    }

private:
    QTimer* timer_;
    int angle_ = 0;
};

constexpr int kStatusWidth = 420;
constexpr int kHintWidth = 380;
// The panel under the column while a picture shows through (the toolbar's glass, nearly opaque).
const QColor kPanel(0x1D, 0x1D, 0x1F, 235);
constexpr int kPanelMargin = 24;

}  // namespace

SessionOverlayView::SessionOverlayView(std::shared_ptr<SessionWindowSession> session, std::function<void()> onCancel,
                                       QWidget* parent)
    : QWidget(parent), session_(std::move(session)), onCancel_(std::move(onCancel)) {
    auto* column = new QVBoxLayout(this);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(18);
    auto* mark = new BrandMark(56, this);
    column->addWidget(mark, 0, Qt::AlignHCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(6);
    name_ = new OVElidedLabel(this);  // the host's name, of any length: ends in "…" within the window
    name_->setObjectName("overlayName");
    name_->setStyleSheet("color: white; font-size: 18px; font-weight: 600;");
    name_->setAlignment(Qt::AlignCenter);
    status_ = new QLabel(this);
    status_->setStyleSheet("color: rgba(255,255,255,179); font-size: 13px;");
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    texts->addWidget(name_, 0, Qt::AlignHCenter);
    texts->addWidget(status_, 0, Qt::AlignHCenter);
    column->addLayout(texts);
    hint_ = new QLabel(this);
    hint_->setStyleSheet("color: rgba(255,255,255,128); font-size: 12px;");
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setWordWrap(true);
    // The host names itself: what it sends is shown as it is written, never read as markup.
    for (QLabel* label : {name_, status_, hint_}) label->setTextFormat(Qt::PlainText);
    column->addWidget(hint_, 0, Qt::AlignHCenter);
    spinner_ = new Spinner(this);
    column->addWidget(spinner_, 0, Qt::AlignHCenter);
    column->addSpacing(6);
    button_ = new QPushButton(this);
    button_->setStyleSheet("QPushButton { color: #1D1D1F; background: #FAF8F5; border: 1px solid rgba(29,29,31,20);"
                           "border-radius: 10px; padding: 4px 14px; font-size: 12px; }"
                           "QPushButton:pressed { background: rgba(29,29,31,20); }");
    connect(button_, &QPushButton::clicked, this, [this] {
        if (onCancel_) onCancel_();
    });
    column->addWidget(button_, 0, Qt::AlignHCenter);
    refresh();
}

void SessionOverlayView::refresh() {
    state_ = SessionOverlayState::make(session_->published());
    name_->setText(qs(state_.macName));
    status_->setText(qs(state_.status));
    hint_->setVisible(state_.hint.has_value());
    if (state_.hint) hint_->setText(qs(*state_.hint));
    spinner_->setVisible(state_.showsSpinner);
    button_->setText(qs(state_.buttonTitle));
    fitTextWidths();
    update();
}

void SessionOverlayView::fitTextWidths() {
    const auto fit = [this](QLabel* label, int limit) {
        const int needed = label->fontMetrics().horizontalAdvance(label->text()) + 2;
        const int width = std::max(1, std::min({needed, limit, this->width() - 48}));
        label->setFixedWidth(width);
    };
    name_->setMaximumWidth(std::max(1, width() - 48));
    fit(status_, kStatusWidth);
    fit(hint_, kHintWidth);
}

void SessionOverlayView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitTextWidths();
}

void SessionOverlayView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor fill(Qt::black);
    fill.setAlphaF(float(state_.fillOpacity));
    p.fillRect(rect(), fill);
    if (state_.fillOpacity >= 1) return;
    // The last picture shows through, and it may be as bright and busy as it likes: the column sits on
    // a dark panel of its own, so its texts read the same over any picture.
    QRect column;
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!child->isHidden()) column |= child->geometry();
    }
    if (column.isEmpty()) return;
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kPanel);
    p.drawRoundedRect(QRectF(column.adjusted(-kPanelMargin, -kPanelMargin, kPanelMargin, kPanelMargin)), 16, 16);
}

CurtainNotice::CurtainNotice(std::shared_ptr<SessionWindowSession> session, QWidget* parent)
    : QLabel(parent), session_(std::move(session)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet("color: white; font-size: 12px; font-weight: 500; background: rgba(29,29,31,184);"
                  "border-radius: 14px; padding: 7px 12px;");
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
    refresh();
}

void CurtainNotice::refresh() {
    const auto text = CurtainNoticeState::text(session_->published(), session_->curtainStatusText());
    setVisible(text.has_value());
    if (!text) return;
    setText(qs(*text));
    place();
}

void CurtainNotice::place() {
    QWidget* container = parentWidget();
    if (!container) return;
    adjustSize();
    const int w = std::min(width(), std::max(0, container->width() - 24));
    resize(w, height());
    move((container->width() - w) / 2, container->height() - 12 - height());
}
