#include "CorvexAgent/UI/UIContentFactory.h"

#include "CorvexAgent/UI/MenuBarPopoverView.h"

std::unique_ptr<MainWindowPresenter> UIContentFactory::makeMainWindow(PanelState& panel, ViewerCoordinator& viewer) {
    return std::make_unique<MainWindowController>(panel, viewer, services_);
}

QWidget* UIContentFactory::makePopoverContent(PanelState& panel, ViewerCoordinator& viewer,
                                              std::function<void(std::optional<MainSection>)> openMain,
                                              std::function<void(const PairedMac&)> connectRecent, QWidget* parent) {
    return new MenuBarPopoverView(
        panel, viewer, services_.mainQueue, [openMain](MainSection section) { openMain(section); },
        std::move(connectRecent), parent);
}
