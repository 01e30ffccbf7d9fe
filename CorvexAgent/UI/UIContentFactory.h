#pragma once
// How the shell gets the windows of this module: the main window controller and the popover's
// content, both built over the panel state and the viewer coordinator the application delegate
// owns. Main thread; the delegate owns the factory and what it makes.

#include "CorvexAgent/Shell/MainWindowPresenter.h"
#include "CorvexAgent/UI/MainWindow.h"

class UIContentFactory : public ShellContentFactory {
public:
    explicit UIContentFactory(UIServices services) : services_(std::move(services)) {}

    std::unique_ptr<MainWindowPresenter> makeMainWindow(PanelState& panel, ViewerCoordinator& viewer) override;
    QWidget* makePopoverContent(PanelState& panel, ViewerCoordinator& viewer,
                                std::function<void(std::optional<MainSection>)> openMain,
                                std::function<void(const PairedMac&)> connectRecent, QWidget* parent) override;

private:
    UIServices services_;
};
