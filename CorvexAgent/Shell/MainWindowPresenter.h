#pragma once
// What the shell needs of the main window and of the popover's content, which the window subsystem
// builds: the shell creates them through a ShellContentFactory, shows the window on a page and puts
// the content widget into its popover. Main thread only; the application delegate owns both.

#include <functional>
#include <memory>
#include <optional>

class PanelState;
class ViewerCoordinator;
class QWidget;
struct PairedMac;

// The main window's pages.
enum class MainSection { thisMac, connect, settings };

class MainWindowPresenter {
public:
    virtual ~MainWindowPresenter() = default;
    // Shows the window and brings it forward on `section`; none keeps the current page.
    virtual void show(std::optional<MainSection> section) = 0;
    // Visible or minimised: the window counts as open for the status item and the quit decision.
    virtual bool isVisible() const = 0;
    // Called after the window was shown, hidden or minimised.
    virtual void setVisibilityChanged(std::function<void()> handler) = 0;
    // The window's widget, which also carries the application's keyboard shortcuts; none for a
    // presenter without a widget of its own.
    virtual QWidget* window() const { return nullptr; }
};

class ShellContentFactory {
public:
    virtual ~ShellContentFactory() = default;
    virtual std::unique_ptr<MainWindowPresenter> makeMainWindow(PanelState& panel, ViewerCoordinator& viewer) = 0;
    // The popover's content. `openMain` closes the popover and shows the window on a page;
    // `connectRecent` closes it and connects to a paired host.
    virtual QWidget* makePopoverContent(PanelState& panel, ViewerCoordinator& viewer,
                                        std::function<void(std::optional<MainSection>)> openMain,
                                        std::function<void(const PairedMac&)> connectRecent, QWidget* parent) = 0;
};
