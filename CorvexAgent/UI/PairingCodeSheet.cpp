#include "CorvexAgent/UI/PairingCodeSheet.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/UI/OVComponents.h"
#include "CorvexAgent/UI/PairingCodeInput.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

namespace {

// The code field's sunken rounded frame.
class CodeFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        p.fillPath(path, OV::Palette::surfaceSunken());
        p.setPen(QPen(OV::Palette::hairline(), 1));
        p.drawPath(path);
    }
};

// The code field. Its text is centred, and a centred QLineEdit drops its placeholder while it has the
// focus, which this field has from the moment the sheet opens; it draws the placeholder itself then.
class CodeField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void paintEvent(QPaintEvent* event) override {
        QLineEdit::paintEvent(event);
        if (!hasFocus() || !text().isEmpty() || placeholderText().isEmpty()) return;
        QStyleOptionFrame option;
        initStyleOption(&option);
        const QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
        QPainter p(this);
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(area, Qt::AlignCenter, placeholderText());
    }
};

}  // namespace

PairingCodeSheet::PairingCodeSheet(const std::string& macName, const std::string& kind,
                                   std::function<void(const std::string&)> onConnect, std::function<void()> onCancel,
                                   QWidget* parent)
    : QDialog(parent), onConnect_(std::move(onConnect)), onCancel_(std::move(onCancel)) {
    setWindowModality(Qt::WindowModal);
    setFixedWidth(380);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, OV::Palette::surface());
    setPalette(pal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(new OVIconBadge(OVDeviceGlyph::symbol(kind), OV::Palette::brand(), 40));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // The name comes from the network: it fills the placeholder as plain text, never as a format.
    // A long name ends the title in "…" within the sheet's fixed width.
    title_ = ovElidedLabel(L10n::t("连接到「%@」", {macName}), OV::Font_::heading(), OV::Palette::ink());
    texts->addWidget(title_);
    auto* hint = ovLabel(L10n::t("配对码显示在对方 Orvane 的「本机」页"), OV::Font_::caption(), OV::Palette::ink2());
    hint->setWordWrap(true);
    texts->addWidget(hint);
    header->addLayout(texts, 1);
    column->addLayout(header);
    setWindowTitle(title_->text());

    auto* frame = new CodeFrame;
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(8, 10, 8, 10);
    field_ = new CodeField;
    field_->setFrame(false);
    field_->setFont(OV::Font_::code());
    field_->setAlignment(Qt::AlignCenter);
    field_->setPlaceholderText(QStringLiteral("000 000"));
    // The field is drawn on the light sunken frame whatever the desktop's theme, so its colours are
    // set here too: a dark theme's light text and placeholder would vanish on it.
    QPalette colours = field_->palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Text, OV::Palette::ink());
    colours.setColor(QPalette::PlaceholderText, OV::Palette::ink2());
    field_->setPalette(colours);
    frameLayout->addWidget(field_);
    column->addWidget(frame);
    connect(field_, &QLineEdit::textChanged, this, [this] { filter(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new OVSecondaryButton(L10n::t("取消"), false, false);
    cancel->setAutoDefault(false);
    cancel_ = cancel;
    buttons->addWidget(cancel);
    auto* confirm = new OVPrimaryButton(L10n::t("连接"), false);
    confirm->setDefault(true);
    confirm->setEnabled(false);
    connect_ = confirm;
    buttons->addWidget(confirm);
    column->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, [this] {
        if (onCancel_) onCancel_();
    });
    connect(confirm, &QPushButton::clicked, this, [this] {
        const std::string code = field_->text().toStdString();
        if (!PairingCodeInput::isComplete(code)) return;
        if (onConnect_) onConnect_(PairingCodeInput::ascii(code));
    });
}

QString PairingCodeSheet::title() const { return title_->text(); }

void PairingCodeSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    field_->setFocus();
}

void PairingCodeSheet::filter() {
    const std::string typed = field_->text().toStdString();
    const std::string kept = PairingCodeInput::filter(typed);
    if (kept != typed) {
        // Keep the caret where it was, less what was removed before it.
        const int removed = field_->text().size() - QString::fromStdString(kept).size();
        const int cursor = std::max(0, field_->cursorPosition() - removed);
        const QSignalBlocker block(field_);
        field_->setText(QString::fromStdString(kept));
        field_->setCursorPosition(std::min(cursor, int(field_->text().size())));
    }
    connect_->setEnabled(PairingCodeInput::isComplete(kept));
}
