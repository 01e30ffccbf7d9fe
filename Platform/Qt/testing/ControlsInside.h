#pragma once
// Whether a window's controls all stay in view, whatever the texts beside them: every visible button
// and label under `root` (and every widget `alsoControl` names, such as pills and badges) lies within
// `window`'s width, is not squeezed to nothing, and covers no other control; and a one-line label that
// cannot shorten its text (one that does ends it in "…" and asks for less than the whole) is given the
// whole text's width, not cut off at its edge. For widget tests of long names; main thread. Lay out
// `window` first (show it and process events, or grab()).

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <string>

inline std::string describeControl(const QWidget* w) {
    std::string name = w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName().toStdString();
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(w)) text = label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) text = button->text();
    if (!text.isEmpty()) name += " \"" + text.left(24).toStdString() + "\"";
    return name;
}

inline void expectControlsInside(QWidget& root, QWidget& window,
                                 const std::function<bool(const QWidget*)>& alsoControl = {}) {
    QList<QWidget*> controls;
    for (QWidget* w : root.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window)) continue;
        if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLabel*>(w) && !(alsoControl && alsoControl(w))) continue;
        const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
        EXPECT_TRUE(r.width() > 0 && r.height() > 0 && r.left() >= 0 && r.right() < window.width())
            << describeControl(w) << " spans x " << r.left() << " to " << r.right() << " of a window " << window.width()
            << " wide (" << r.width() << " × " << r.height() << ")";
        if (const auto* label = qobject_cast<QLabel*>(w); label && !label->wordWrap()) {
            const int whole = label->sizeHint().width();
            EXPECT_FALSE(label->minimumSizeHint().width() >= whole && label->width() < whole)
                << describeControl(w) << " is cut off: " << label->width() << " of " << whole << " pixels";
        }
        controls.push_back(w);
    }
    for (int i = 0; i < controls.size(); ++i) {
        for (int j = i + 1; j < controls.size(); ++j) {
            QWidget* a = controls[i];
            QWidget* b = controls[j];
            if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
            const QRect ra(a->mapTo(&window, QPoint(0, 0)), a->size());
            const QRect rb(b->mapTo(&window, QPoint(0, 0)), b->size());
            EXPECT_FALSE(ra.intersects(rb)) << describeControl(a) << " covers " << describeControl(b);
        }
    }
}
