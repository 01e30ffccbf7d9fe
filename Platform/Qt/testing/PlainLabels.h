#pragma once
// Whether the labels that show a peer's text show it as written: plain, and laid out as large as a
// plain label of the same text, font and style (a rich label of "<b>x</b>" is one bold x wide, one
// with an image loads it), which text() alone cannot show. For widget tests; main thread.

#include <QLabel>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

// Checks every label under `root` whose text contains `text`, naming each failing one by its object
// name (else its class); returns how many there were. Lay out and paint `root` first (grab() does
// both). Check a harmless text first: a label that reads markup fails on it, before a text that could
// hurt reaches it.
inline int expectLabelsShowAsWritten(QWidget& root, const QString& text) {
    int labels = 0;
    for (QLabel* label : root.findChildren<QLabel*>()) {
        if (!label->text().contains(text)) continue;
        ++labels;
        const QString name = label->objectName().isEmpty() ? QString(label->metaObject()->className())
                                                            : label->objectName();
        const std::string start = "label " + name.toStdString() + " showing " + label->text().left(40).toStdString();
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << start;
        QLabel plain(label->parentWidget());
        plain.setTextFormat(Qt::PlainText);
        plain.setStyleSheet(label->styleSheet());
        plain.setFont(label->font());
        plain.setWordWrap(label->wordWrap());
        plain.setText(label->text());
        plain.ensurePolished();
        EXPECT_EQ(label->sizeHint(), plain.sizeHint()) << start;
    }
    return labels;
}
