#pragma once
// The shared view components of the design (cards, section titles, status dots, pills, the two
// button styles, icon badges, rows, dividers, the brand mark, the hover frame of the nearby cards,
// the page frame and the switch), as Qt widgets painted with the OV palette and type. They show only
// the texts their callers pass in, already translated.
//
// Main thread only, like every widget; each is owned by its parent widget.

#include "CorvexAgent/UI/OV.h"
#include "CorvexAgent/UI/OVElidedLabel.h"
#include "CorvexAgent/UI/OVSymbol.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QBoxLayout;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;
class QVariantAnimation;

// QString from the catalogue's UTF-8.
QString qs(const std::string& text);


// A label in one of the type styles and colours.
QLabel* ovLabel(const std::string& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
// Changes a label's text when it differs: views that follow a model call it on every update, and an
// unchanged text then costs no new layout.
void ovSetText(QLabel* label, const std::string& text);

// An OVElidedLabel in one of the type styles and colours, at most `lines` lines.
OVElidedLabel* ovElidedLabel(const std::string& text, const QFont& font, const QColor& color, int lines = 1);

class OVCard : public QFrame {
public:
    explicit OVCard(int padding, QWidget* parent = nullptr);
    // The content column.
    QVBoxLayout* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* content_;
};

class OVSectionTitle : public QWidget {
public:
    OVSectionTitle(const std::string& text, const std::optional<std::string>& trailing, QWidget* parent = nullptr);
    void setTrailing(const std::optional<std::string>& trailing);
    // A widget placed after the trailing text (the Connect page's rescan button).
    void addAccessory(QWidget* widget);

private:
    QHBoxLayout* row_;
    QLabel* trailing_;
};

class OVStatusDot : public QWidget {
public:
    explicit OVStatusDot(OVStatus status, QWidget* parent = nullptr);
    void setStatus(OVStatus status);
    OVStatus status() const { return status_; }
    // The ring's progress (0 at the dot's size and 0.6 opacity, 1 at 2.2 times and clear); busy only.
    bool ringVisible() const { return status_ == OVStatus::busy; }
    // Whether the ring is moving: only for a busy dot on screen.
    bool pulsing() const;
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void followVisibility();

    OVStatus status_;
    QVariantAnimation* pulse_;
    double phase_ = 0;
    bool onScreen_ = false;
};

class OVPill : public QWidget {
public:
    OVPill(const std::string& text, const QColor& tint, bool filled, QWidget* parent = nullptr);
    QString text() const { return text_; }
    void setLook(const std::string& text, const QColor& tint, bool filled);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    QColor tint_;
    bool filled_;
};

class OVPrimaryButton : public QPushButton {
public:
    OVPrimaryButton(const std::string& title, bool compact, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool compact_;
};

class OVSecondaryButton : public QPushButton {
public:
    OVSecondaryButton(const std::string& title, bool compact, bool destructive, QWidget* parent = nullptr);
    // An optional leading symbol.
    void setSymbol(const std::string& symbol);
    QSize sizeHint() const override;
    bool destructive() const { return destructive_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool compact_;
    bool destructive_;
    std::string symbol_;
};

class OVIconBadge : public QWidget {
public:
    OVIconBadge(const std::string& symbol, const QColor& tint, int size, QWidget* parent = nullptr);
    void setTint(const QColor& tint);
    void setSymbol(const std::string& symbol);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string symbol_;
    QColor tint_;
    int size_;
};

// icon | title over subtitle | spacer | trailing. The title wraps, unless it is a name (a peer's, of
// any length): then it stays on one line and ends in "…" where the row runs out of room.
class OVRow : public QWidget {
public:
    OVRow(const std::string& icon, const std::string& title, const std::optional<std::string>& subtitle,
          QWidget* trailing, bool titleIsName = false, QWidget* parent = nullptr);
};

class OVDivider : public QFrame {
public:
    explicit OVDivider(QWidget* parent = nullptr);
};

class OVBrandMark : public QWidget {
public:
    explicit OVBrandMark(int size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int size_;
};

// A clickable card frame with the brand border while the pointer is over it.
class OVHoverLift : public QAbstractButton {
public:
    explicit OVHoverLift(QWidget* parent = nullptr);
    QVBoxLayout* content() const { return content_; }
    bool hovering() const { return hovering_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QVBoxLayout* content_;
    bool hovering_ = false;
};

// The frame of every main-window page: title and optional subtitle, then the scrolling content
// column (at most 720 wide) under a canvas fade.
class OVPage : public QWidget {
public:
    OVPage(const std::string& title, const std::optional<std::string>& subtitle, QWidget* parent = nullptr);
    QVBoxLayout* content() const { return content_; }
    void setTitle(const std::string& title);
    // How far the content is scrolled down, in pixels.
    int scrollPosition() const;
    // Scrolls back to `position` once the content's new layout is in place (a page that rebuilds its
    // content calls it so the reader stays where they were).
    void restoreScrollPosition(int position);

private:
    void applyPendingScroll();

    QLabel* title_;
    QVBoxLayout* content_;
    QScrollArea* scroll_;
    // A position to return to once the content is tall enough again.
    std::optional<int> pendingScroll_;
};

// The switch style: a small brand-tinted toggle without a label. A click does not move it: it calls
// onToggle with the wished value, and the switch follows setChecked from whoever owns the value.
class OVSwitch : public QAbstractButton {
public:
    explicit OVSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {32, 18}; }
    std::function<void(bool)> onToggle;

protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override {}
};
