#pragma once
// The floating toolbar of the session window: status dot, host name, resolution pill, front
// application, frame rate; display switcher, clipboard, files, audio and the shortcut/mode/quality
// menu; full screen and Disconnect. Under it, the toast and transfer pills. It draws what
// SessionHUDState works out, calls the session's operations directly and window-level ones through
// SessionHUDActions.
//
// Main thread. A child of the window's content widget (Qt parent owns it, and its two pills, which
// are siblings so the area around them stays click-through). It reads the session and the model the
// window controller owns; refresh() is called after their changes.

#include "CorvexAgent/SessionWindow/SessionHUDModel.h"
#include "CorvexAgent/SessionWindow/SessionHUDState.h"
#include "CorvexAgent/SessionWindow/SessionWindowSession.h"

#include <QWidget>

#include <memory>

class QGraphicsOpacityEffect;
class QLabel;
class QMenu;
class QVariantAnimation;
class QProgressBar;
class QPushButton;
class QToolButton;

class SessionHUDView final : public QWidget {
public:
    SessionHUDView(std::shared_ptr<SessionWindowSession> session, SessionHUDModel& model, SessionHUDActions actions,
                   QWidget* parent);

    // Re-reads the session and the model: texts, shown cells, visibility, pills.
    void refresh();
    // The fixed texts (tooltips, Disconnect) again in the current language, then refresh().
    void retranslate();
    // Places the capsule centred, 10 pt below the top of its parent, and the pills under it.
    void place();

    // What the menus hold right now (the tests read them; the buttons open them).
    QMenu* displayMenu() const { return displayMenu_; }
    QMenu* shortcutsMenu() const { return shortcutsMenu_; }
    void rebuildMenus();
    QLabel* toastPill() const { return toast_; }
    QPushButton* disconnectButton() const { return disconnect_; }
    QToolButton* fullScreenButton() const { return fullScreen_; }
    QWidget* transferPill() const { return transfer_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QToolButton* iconButton(const char* symbol);
    void noteHoverFromPointer();
    // Fades and slides the capsule in or out; hidden, it takes no clicks.
    void animateVisible(bool visible);
    void setHitTesting(bool on);

    std::shared_ptr<SessionWindowSession> session_;
    SessionHUDModel& model_;
    SessionHUDActions actions_;
    bool forwardShortcuts_;
    ViewerQualityPreset quality_;

    QWidget* statusDot_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* pill_ = nullptr;
    QLabel* frontApp_ = nullptr;
    QLabel* frameRate_ = nullptr;
    QToolButton* displays_ = nullptr;
    QToolButton* clipboard_ = nullptr;
    QToolButton* files_ = nullptr;
    QToolButton* audio_ = nullptr;
    QToolButton* shortcuts_ = nullptr;
    QToolButton* fullScreen_ = nullptr;
    QPushButton* disconnect_ = nullptr;
    QMenu* displayMenu_ = nullptr;
    QMenu* shortcutsMenu_ = nullptr;
    QWidget* toastClip_ = nullptr;
    QLabel* toast_ = nullptr;
    QWidget* transfer_ = nullptr;
    QLabel* transferIcon_ = nullptr;
    QLabel* transferName_ = nullptr;
    QProgressBar* transferBar_ = nullptr;
    HUDStatusKind status_ = HUDStatusKind::busy;
    QGraphicsOpacityEffect* fade_ = nullptr;
    QVariantAnimation* transition_ = nullptr;
    bool shown_ = true;
    double progress_ = 1;  // 0 hidden (faded out, 14 pt up) … 1 shown
    QGraphicsOpacityEffect* toastFade_ = nullptr;
    QVariantAnimation* toastTransition_ = nullptr;
    bool toastShown_ = false;
    double toastProgress_ = 0;  // 0 tucked under the capsule and faded out … 1 in place
};
