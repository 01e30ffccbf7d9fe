#pragma once
// A label for text that may not fit, above all a peer's name: it wraps into at most a given number of
// lines (one by default; at word boundaries, or inside a word too long for a line) and ends the last
// one in "…" where the room runs out, then shows the whole text as its tooltip. text() stays the
// whole text. It asks for no more width than a few characters, so a long name never pushes its
// neighbours away, and for as many lines as its width needs, up to its maximum. Plain text only.
//
// Main thread only, like every widget; owned by its parent widget.

#include <QLabel>

class OVElidedLabel : public QLabel {
public:
    explicit OVElidedLabel(QWidget* parent = nullptr);
    // At most `lines` lines (1 or more); more than one lets the label grow in height for its width.
    void setMaximumLines(int lines);
    int maximumLines() const { return maxLines_; }

    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    // The text as drawn at the current width, its lines joined by "\n".
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Lines {
        QStringList lines;
        bool elided = false;
    };
    Lines linesFor(int width) const;
    int maxLines_ = 1;
};
