#include "CorvexAgent/UI/OVElidedLabel.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>

OVElidedLabel::OVElidedLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void OVElidedLabel::setMaximumLines(int lines) {
    maxLines_ = std::max(1, lines);
    updateGeometry();
    update();
}

OVElidedLabel::Lines OVElidedLabel::linesFor(int width) const {
    const QFontMetrics metrics = fontMetrics();
    const QString whole = text();
    Lines out;
    if (maxLines_ == 1 || width <= 0) {
        out.lines << metrics.elidedText(whole, Qt::ElideRight, std::max(0, width));
        out.elided = out.lines.front() != whole;
        return out;
    }
    QTextLayout layout(whole, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (out.lines.size() == maxLines_ - 1) {
            // The last line we may draw takes the rest, cut to the width.
            const QString rest = whole.mid(line.textStart());
            out.lines << metrics.elidedText(rest, Qt::ElideRight, width);
            out.elided = out.lines.back() != rest;
            break;
        }
        QString piece = whole.mid(line.textStart(), line.textLength());
        while (!piece.isEmpty() && piece.back().isSpace()) piece.chop(1);
        out.lines << piece;
    }
    layout.endLayout();
    if (out.lines.isEmpty()) out.lines << QString();
    return out;
}

// sizeHint stays QLabel's: the whole text on one line, the widest the label would like to be.
QSize OVElidedLabel::minimumSizeHint() const {
    QSize size = QLabel::minimumSizeHint();
    size.setWidth(fontMetrics().horizontalAdvance(QStringLiteral("M\u2026")));
    return size;
}

bool OVElidedLabel::hasHeightForWidth() const { return maxLines_ > 1; }

int OVElidedLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const int inner = width - m.left() - m.right() - 2 * margin();
    const int lines = int(linesFor(inner).lines.size());
    const QFontMetrics metrics = fontMetrics();
    return metrics.height() + (lines - 1) * metrics.lineSpacing() + m.top() + m.bottom() + 2 * margin();
}

QString OVElidedLabel::shownText() const {
    const int inner = contentsRect().width() - 2 * margin();
    return linesFor(inner).lines.join(QLatin1Char('\n'));
}

void OVElidedLabel::paintEvent(QPaintEvent*) {
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const Lines laid = linesFor(area.width());
    const QString tip = laid.elided ? text() : QString();
    if (toolTip() != tip) setToolTip(tip);
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    if (laid.lines.size() == 1) {
        painter.drawText(area, int(alignment() | Qt::TextSingleLine), laid.lines.front());
        return;
    }
    painter.drawText(area, int(alignment()), laid.lines.join(QLatin1Char('\n')));
}
