#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/MainWindowPresenter.h"
#include "CorvexAgent/Shell/PanelState.h"
#include "CorvexAgent/Shell/QtShellUI.h"
#include "Platform/Core/UserDefaults.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Widgets without a display: the offscreen platform, one application per test process. It is never
// destroyed: tearing it down among the process's static destructors crashes in Qt's own.
QApplication& application() {
    static int argc = 1;
    static char name[] = "CorvexAgentShellTests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class QtShellUITest : public ::testing::Test {
protected:
    QtShellUITest() {
        application();
        char tmpl[] = "/tmp/orvane-qtshell-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        defaults_ = std::make_unique<UserDefaults>(dir_ + "/defaults.json");
        defaults_->setString("app.languageOverride", "en");
        L10n::setSources({defaults_.get(), [](const std::string&) { return std::optional<std::string>(); }});
    }
    ~QtShellUITest() override {
        L10n::setSources({});
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    std::unique_ptr<UserDefaults> defaults_;
};

bool showsText(QWidget* root, const QString& text) {
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (label->text() == text) return true;
    }
    return false;
}

}  // namespace

TEST_F(QtShellUITest, PopoverShowsThePanelAndEscapeClosesIt) {
    PanelState panel;
    panel.setPairingCode("123456");
    QtShellUI ui(nullptr);
    int opened = 0;
    ui.attach(panel, nullptr, [&](std::optional<MainSection>) { ++opened; }, nullptr);
    ui.setupStatusItem({});
    ui.showPopover();
    ASSERT_TRUE(ui.isPopoverShown());
    QWidget* popover = QApplication::activePopupWidget();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(showsText(popover, "123  456"));
    EXPECT_TRUE(showsText(popover, "Waiting for connection…"));
    panel.setCurrentStatus({"已连接：%@", "Studio"});
    EXPECT_TRUE(showsText(popover, "Connected: Studio"));

    // Other keys go to the content; Escape closes the popover.
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QCoreApplication::sendEvent(popover, &letter);
    EXPECT_TRUE(popover->isVisible());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(popover, &escape);
    EXPECT_TRUE(escape.isAccepted());
    EXPECT_FALSE(popover->isVisible());
}

TEST_F(QtShellUITest, StatusIconIsTheArrowInTheMiddle) {
    const QImage icon = QtShellUI::statusIcon(36).toImage();
    ASSERT_EQ(icon.size(), QSize(36, 36));
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(icon.pixel(35, 35)), 0);
    // At mid-height the arrow spans x 12 to 26 (of 36): its inside is drawn, left of it is clear.
    EXPECT_EQ(qAlpha(icon.pixel(18, 18)), 255);
    EXPECT_EQ(qAlpha(icon.pixel(8, 18)), 0);
}

TEST_F(QtShellUITest, TheMenuShortcutsWorkInTheMainWindowWithOrWithoutATray) {
    // Built both ways round: the menu before the window (launch) and again after it (language change).
    PanelState panel;
    QtShellUI ui(nullptr);
    ui.attach(panel, nullptr, [](std::optional<MainSection>) {}, nullptr);
    std::vector<MainMenu::Action> chosen;
    ui.setupStatusItem({{}, [&](MainMenu::Action a) { chosen.push_back(a); }});
    ui.installMainMenu(MainMenu::build(false));
    MainWindowPresenter& window = ui.prepareMainWindow();
    ASSERT_NE(window.window(), nullptr);
    window.show(std::nullopt);
    QApplication::setActiveWindow(window.window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.window()));

    QTest::keyClick(window.window(), Qt::Key_Q, Qt::ControlModifier);
    QTest::keyClick(window.window(), Qt::Key_Comma, Qt::ControlModifier);
    ui.installMainMenu(MainMenu::build(false));
    QTest::keyClick(window.window(), Qt::Key_N, Qt::ControlModifier);
    QTest::keyClick(window.window(), Qt::Key_Q, Qt::NoModifier);  // a plain letter is no command
    EXPECT_EQ(chosen, (std::vector<MainMenu::Action>{MainMenu::Action::quit, MainMenu::Action::settings,
                                                     MainMenu::Action::connect}));
    window.window()->hide();
}
