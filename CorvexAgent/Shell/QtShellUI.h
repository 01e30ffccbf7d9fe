#pragma once
// The shell's visible pieces on the Qt desktop: the status item as a system-tray icon (its left click
// opens the popover, its context menu holds the application's commands), the popover as a frameless
// popup window hosting the content the window subsystem builds, the main window through the content
// factory, the file chooser and plain information boxes.
//
// Main thread only; needs a QApplication. Owned by the application delegate. The tray icon, the
// popover and the main window live as long as it does.

#include "CorvexAgent/Shell/ShellUI.h"

#include <memory>

class PanelState;
class ViewerCoordinator;
class StatusAreaWatch;
class QMenu;
class QPixmap;
class QSystemTrayIcon;
class QWidget;

class QtShellUI final : public ShellUI {
public:
    explicit QtShellUI(std::shared_ptr<ShellContentFactory> content);
    ~QtShellUI() override;

    // What the content needs; set once the delegate exists, before launch.
    void attach(PanelState& panel, std::shared_ptr<ViewerCoordinator> viewer,
                std::function<void(std::optional<MainSection>)> openMain,
                std::function<void(const PairedMac&)> connectRecent);

    bool setupStatusItem(StatusItemActions actions) override;
    void setStatusTitle(const std::string& title) override;
    bool isPopoverShown() const override;
    void showPopover() override;
    void closePopover() override;
    void installMainMenu(const std::vector<MainMenu::Menu>& menus) override;
    MainWindowPresenter& prepareMainWindow() override;
    bool hasMainWindow() const override { return mainWindow_ != nullptr; }
    void chooseFiles(std::function<void(std::vector<std::string>)> done) override;
    void inform(const std::string& title, const std::string& text) override;
    void showAbout() override;

    // The status icon: the brand arrow in an 18-unit square, drawn at `pixels` per side.
    static QPixmap statusIcon(int pixels);

private:
    class Popover;
    // Adds the tray icon when the desktop has a status area now.
    bool addTrayIcon();
    // Until a status area appears, waits for one to announce itself (a new owner of the X tray
    // selection, or a StatusNotifier host on the session bus) and adds the icon to the first.
    void watchForTray();
    void placePopover();
    void attachShortcuts();

    std::shared_ptr<ShellContentFactory> content_;
    PanelState* panel_ = nullptr;
    std::shared_ptr<ViewerCoordinator> viewer_;
    std::function<void(std::optional<MainSection>)> openMain_;
    std::function<void(const PairedMac&)> connectRecent_;
    StatusItemActions actions_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<StatusAreaWatch> trayWatch_;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<Popover> popover_;
    std::unique_ptr<MainWindowPresenter> mainWindow_;
};
