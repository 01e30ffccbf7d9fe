#pragma once
// The program's main window: a fixed sidebar (brand and version, the three pages, the card of the
// first live viewer session, the host's status) beside the selected page. The shell creates the
// controller once, on first need, through UIContentFactory, and shows it on a page; closing the
// window only hides it, and the next opening centres it again on the screen under the pointer.
//
// Main thread only. The controller owns the window, which owns its views; it holds the panel state
// and the coordinator by reference (both outlive it: the application delegate owns them).

#include "CorvexAgent/UI/LiveSessionParts.h"
#include "CorvexAgent/UI/MainWindowModel.h"
#include "CorvexAgent/UI/OVComponents.h"
#include "CorvexAgent/UI/SettingsModel.h"
#include "Platform/Core/DispatchQueue.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <memory>

class PanelState;
class ViewerCoordinator;
class ViewerSession;
class UserDefaults;
class QVBoxLayout;

// What the window's pages need besides the panel state and the coordinator.
struct UIServices {
    DispatchQueuePtr mainQueue;
    UserDefaults* defaults = nullptr;  // the settings the Settings page writes
    SettingsHooks settings;
};

// Brings the application and `window` to the front; tries once more at the main queue's next turn
// when the window manager did not activate it at once.
namespace AppActivation {
void present(QWidget* window);
}

// The sidebar's card of the first live viewer session: its state dot, its name, its rates and a
// Disconnect button. It follows the session's published state in place for as long as it lives; the
// main view replaces it only when another session becomes the first live one.
class SidebarSessionCard : public OVCard {
public:
    explicit SidebarSessionCard(const std::shared_ptr<ViewerSession>& session, QWidget* parent = nullptr);

    std::shared_ptr<ViewerSession> session() const { return parts_.session(); }
    OVStatusDot* dot() const { return parts_.dot(); }
    QString statsText() const { return parts_.stats()->text(); }
    QAbstractButton* disconnectButton() const { return parts_.disconnectButton(); }

private:
    LiveSessionParts parts_;
};

class OrvaneMainView : public QWidget {
public:
    OrvaneMainView(PanelState& panel, ViewerCoordinator& viewer, MainWindowModel& model, UIServices services,
                   QWidget* parent = nullptr);
    ~OrvaneMainView() override;

    QWidget* page() const { return page_; }
    // The sidebar's session card, when a viewer session is live.
    SidebarSessionCard* sessionCard() const { return card_; }
    QString footerText() const;
    QList<QAbstractButton*> sidebarItems() const { return items_; }

private:
    void showPage(MainSection section);
    void refreshSidebar();
    void refreshCard();

    PanelState& panel_;
    ViewerCoordinator& viewer_;
    MainWindowModel& model_;
    UIServices services_;
    QVBoxLayout* pageHolder_;
    QWidget* page_ = nullptr;
    QList<QAbstractButton*> items_;
    QVBoxLayout* cardHolder_;
    SidebarSessionCard* card_ = nullptr;
    OVStatusDot* footerDot_;
    QLabel* footerText_;
    QLabel* version_;
    int panelToken_ = 0, viewerToken_ = 0;
};

class MainWindowController : public MainWindowPresenter {
public:
    MainWindowController(PanelState& panel, ViewerCoordinator& viewer, UIServices services);
    ~MainWindowController() override;

    // MainWindowPresenter.
    void show(std::optional<MainSection> section) override;
    bool isVisible() const override;
    void setVisibilityChanged(std::function<void()> handler) override { onVisibilityChange_ = std::move(handler); }

    MainWindowModel& model() { return model_; }
    QWidget* window() const override { return window_.get(); }
    OrvaneMainView* view() const { return view_; }
    bool centerOnNextOpen() const { return centerOnNextOpen_; }

    static constexpr const char* frameKey = "OrvaneMainWindow";

private:
    class Window;
    void willClose();
    void visibilityChanged();
    void saveSize();

    PanelState& panel_;
    ViewerCoordinator& viewer_;
    UIServices services_;
    MainWindowModel model_;
    std::unique_ptr<QWidget> window_;
    OrvaneMainView* view_ = nullptr;
    bool centerOnNextOpen_ = true;
    std::function<void()> onVisibilityChange_;
};
