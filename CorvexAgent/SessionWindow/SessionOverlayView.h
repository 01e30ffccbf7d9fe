#pragma once
// The views over the session's video: the connecting/failed cover (brand mark, host name, status
// line, approval hint, spinner, Cancel or Close) and the curtain notice, a click-through pill near the
// bottom edge. Both draw what SessionOverlayState and CurtainNoticeState work out.
//
// Main thread. Children of the window's content widget (Qt parent owns them); they read the session
// the window controller holds, and refresh() is called after its changes.

#include "CorvexAgent/SessionWindow/SessionOverlayState.h"
#include "CorvexAgent/SessionWindow/SessionWindowSession.h"

#include <QLabel>
#include <QWidget>

#include <functional>
#include <memory>

class QPushButton;
class QTimer;

class SessionOverlayView final : public QWidget {
public:
    SessionOverlayView(std::shared_ptr<SessionWindowSession> session, std::function<void()> onCancel, QWidget* parent);
    void refresh();

    QPushButton* button() const { return button_; }
    const SessionOverlayState& state() const { return state_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // A wrapped label left to itself takes a narrow column; each takes the width its text needs,
    // up to its limit and the overlay's own width.
    void fitTextWidths();

    std::shared_ptr<SessionWindowSession> session_;
    std::function<void()> onCancel_;
    SessionOverlayState state_;
    QLabel* name_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* hint_ = nullptr;
    QWidget* spinner_ = nullptr;
    QPushButton* button_ = nullptr;
};

// Never takes mouse events: a click on it reaches the input view under it.
class CurtainNotice final : public QLabel {
public:
    CurtainNotice(std::shared_ptr<SessionWindowSession> session, QWidget* parent);
    void refresh();
    // Centred, 12 pt above the bottom of its parent, at most the parent's width minus 24 pt wide.
    void place();

private:
    std::shared_ptr<SessionWindowSession> session_;
};
