#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/ApprovalDialog.h"
#include "CorvexAgent/Shell/MainWindowPresenter.h"
#include "CorvexAgent/Shell/PanelState.h"
#include "CorvexAgent/Shell/QtShellUI.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Core/Utf8.h"
#include "Platform/Qt/testing/ControlsInside.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>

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

TEST_F(QtShellUITest, StatusIconStandsOutOnLightAndDarkPanels) {
    const QImage icon = QtShellUI::statusIcon(36).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(icon.size(), QSize(36, 36));
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);  // the tile's rounded corner
    // The program's icon: the brand tile, with the white arrow inside it.
    EXPECT_EQ(icon.pixel(18, 18), qRgb(255, 255, 255));
    EXPECT_GT(qRed(icon.pixel(4, 18)), 200);
    EXPECT_LT(qGreen(icon.pixel(4, 18)), 120);
    // Laid on a white and on a black panel, most of the icon differs clearly from the panel.
    auto distance = [](QRgb a, QRgb b) {
        return std::hypot(qRed(a) - qRed(b), qGreen(a) - qGreen(b), qBlue(a) - qBlue(b));
    };
    for (QColor panel : {QColor(Qt::white), QColor(Qt::black), QColor(0x3C, 0x3C, 0x3C), QColor(0xED, 0xED, 0xED)}) {
        QImage shown(icon.size(), QImage::Format_ARGB32);
        shown.fill(panel);
        QPainter(&shown).drawImage(0, 0, icon);
        int distinct = 0;
        for (int y = 0; y < 36; ++y)
            for (int x = 0; x < 36; ++x) distinct += distance(shown.pixel(x, y), panel.rgb()) > 100;
        EXPECT_GT(distinct, 36 * 36 / 2) << qPrintable(panel.name());
    }
}

// The picker for files to send to the controlling device starts in the home folder, not in the folder
// the program was started from.
TEST_F(QtShellUITest, TheFilePickerOpensInTheHomeFolder) {
    const std::filesystem::path started = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    QtShellUI ui(nullptr);
    std::optional<std::vector<std::string>> chosen;
    ui.chooseFiles([&](std::vector<std::string> files) { chosen = std::move(files); });
    std::filesystem::current_path(started);
    QFileDialog* picker = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(window); dialog && dialog->isVisible()) picker = dialog;
    }
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->directory().absolutePath().toStdString(), QDir::homePath().toStdString());
    picker->reject();
    EXPECT_EQ(chosen, std::vector<std::string>{});
}

TEST_F(QtShellUITest, TheMenuShortcutsWorkInTheMainWindowWithOrWithoutATray) {
    // Built both ways round: the menu before the window (launch) and again after it (language change).
    PanelState panel;
    QtShellUI ui(nullptr);
    ui.attach(panel, nullptr, [](std::optional<MainSection>) {}, nullptr);
    std::vector<MainMenu::Action> chosen;
    ui.setupStatusItem({{}, [&](MainMenu::Action a) { chosen.push_back(a); }, {}});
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

// The status menu reads as desktop tray menus do: the windows, then settings and about, Quit last.
TEST_F(QtShellUITest, TheStatusMenuPutsTheWindowsFirstAndQuitLast) {
    PanelState panel;
    QtShellUI ui(nullptr);
    ui.attach(panel, nullptr, [](std::optional<MainSection>) {}, nullptr);
    ui.setupStatusItem({});
    ui.installMainMenu(MainMenu::build(true));
    QMenu* menu = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w)) menu = m;
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    for (QAction* action : menu->actions()) entries.push_back(action->isSeparator() ? "—" : action->text());
    EXPECT_EQ(entries, (QStringList{"Connect to Another Computer…", "This Computer", "—", "Settings…",
                                    "Check for Updates…", "About Orvane", "—", "Quit Orvane"}));
}

namespace {

std::vector<QMessageBox*> visibleBoxes() {
    std::vector<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes.push_back(box);
    }
    return boxes;
}

}  // namespace

// A viewer asks to connect and goes away before the local user answers: its question disappears from
// the screen and is never answered; another viewer's question stays until its own answer.
TEST_F(QtShellUITest, AnApprovalQuestionWithdrawnByItsAskerLeavesTheScreen) {
    ApprovalDialog::install();
    std::vector<std::string> answers;
    Approval::request({"Anna’s laptop", "AAAA1111", false, false, Approval::makeTicket()},
                      [&](bool approved) { answers.push_back(std::string("anna ") + (approved ? "yes" : "no")); });
    const uint64_t ticket = Approval::makeTicket();
    Approval::request({"Bo’s desktop", "BBBB2222", false, false, ticket},
                      [&](bool approved) { answers.push_back(std::string("bo ") + (approved ? "yes" : "no")); });
    QApplication::processEvents();
    ASSERT_EQ(visibleBoxes().size(), 2u);

    Approval::withdraw(ticket);
    QApplication::processEvents();
    const auto left = visibleBoxes();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0]->text().contains("Anna")) << left[0]->text().toStdString();
    EXPECT_TRUE(answers.empty());
    Approval::withdraw(ticket);  // twice, or after the answer: nothing more happens

    for (QAbstractButton* button : left[0]->buttons()) {
        if (left[0]->buttonRole(button) == QMessageBox::RejectRole) button->click();
    }
    QApplication::processEvents();
    EXPECT_TRUE(visibleBoxes().empty());
    EXPECT_EQ(answers, std::vector<std::string>{"anna no"});
    Approval::install(nullptr);
}

// A viewer asks to be trusted under a name of the longest kind: the question ends it in "…", and the
// dialog stays within the screen with its text and both buttons in it. Closing it declines.
TEST_F(QtShellUITest, TheApprovalQuestionKeepsALongNameWithinTheDialog) {
    ApprovalDialog::install();
    std::string words;
    while (words.size() < 300) words += "Workstation-of-the-night-shift-";
    const std::string name = Utf8::peerName(words);
    std::optional<bool> answer;
    Approval::request({name, "0123456789ABCDEF", false, false}, [&](bool approved) { answer = approved; });
    QApplication::processEvents();
    ASSERT_EQ(visibleBoxes().size(), 1u);
    QMessageBox* box = visibleBoxes().front();
    (void)box->grab();
    EXPECT_FALSE(box->text().contains(QString::fromStdString(name))) << "ends in \u2026 instead";
    EXPECT_LE(box->width(), box->screen()->availableGeometry().width());
    expectControlsInside(*box, *box);
    box->reject();
    QApplication::processEvents();
    EXPECT_EQ(answer, std::optional<bool>(false));
    Approval::install(nullptr);
}
