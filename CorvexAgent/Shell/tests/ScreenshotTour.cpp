// orvane-screenshot-tour <language> <folder>: shows every window and sheet of the program with
// made-up content (main window pages, popover, pairing-code sheet, approval dialog, session window
// with its toolbar, menus and overlays, curtain) one after another on the X display, and saves each
// as <folder>/<nn>-<name>.png. scripts/screenshots runs it on a private X server in several languages.

#include "CorvexAgent/Display/CurtainWindows.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/SessionWindow/SessionHUDView.h"
#include "CorvexAgent/SessionWindow/SessionOverlayView.h"
#include "CorvexAgent/SessionWindow/SessionWindowWidget.h"
#include "CorvexAgent/SessionWindow/tests/FakeWindowSession.h"
#include "CorvexAgent/Shell/ApprovalDialog.h"
#include "CorvexAgent/Shell/PanelState.h"
#include "CorvexAgent/UI/MainWindow.h"
#include "CorvexAgent/UI/PairingCodeSheet.h"
#include "CorvexAgent/UI/UIContentFactory.h"
#include "CorvexAgent/UI/tests/ViewerFixture.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <ctime>

namespace {

QString folder;
int shots = 0;

void settle() {
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(15);
    }
}

void save(const QPixmap& picture, const char* name) {
    const QString path = QString("%1/%2-%3.png").arg(folder).arg(++shots, 2, 10, QChar('0')).arg(name);
    if (!picture.save(path)) std::fprintf(stderr, "screenshot-tour: cannot write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

void shoot(QWidget* widget, const char* name) {
    settle();
    save(widget->grab(), name);
}

// A menu as it drops down, drawn on its own.
void shootMenu(QMenu* menu, const char* name) {
    emit menu->aboutToShow();
    menu->popup(QPoint(40, 40));
    shoot(menu, name);
    menu->hide();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <language> <folder>\n", argv[0]);
        return 2;
    }
    const std::string language = argv[1];
    folder = QString::fromLocal8Bit(argv[2]);
    ViewerFixture f;  // settings in a temporary folder, a scripted discovery
    f.settings.defaults->setString(std::string(L10n::kLanguageOverrideKey), language);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Orvane");

    PanelState panel;
    panel.setPairingCode("482913");
    panel.setLanIP("192.168.1.23");
    panel.setTailscaleIP(std::string("100.101.102.103"));
    panel.setReadiness(HostReadiness{});  // everything the host needs is there
    panel.setLanguageOverride(language);
    panel.setTrustedDevices({{"A1", "Anna's laptop", std::time(nullptr) - 86400 * 3}, {"B2", "Workstation", TrustStore::distantPast}});
    auto viewer = f.makeCoordinator();
    UIContentFactory factory(UIServices{f.main, f.settings.defaults.get(), {}});

    // The main window, each page.
    auto presenter = factory.makeMainWindow(panel, *viewer);
    auto& controller = static_cast<MainWindowController&>(*presenter);
    controller.show(MainSection::thisMac);
    shoot(controller.window(), "main-this-computer");
    controller.show(MainSection::connect);
    settle();
    f.loop.runReady();
    if (!f.browses.empty()) f.found({{"Studio", "S1", "macstudio"}, {"Anna's laptop", "A1", "macbook"}, {"Living room", "L1", "mac"}});
    f.loop.runReady();
    shoot(controller.window(), "main-connect");
    controller.show(MainSection::settings);
    shoot(controller.window(), "main-settings");
    panel.setConnected(true);
    panel.setControllerName(std::string("Anna's laptop"));
    controller.show(MainSection::thisMac);
    shoot(controller.window(), "main-this-computer-controlled");
    panel.setConnected(false);
    panel.setControllerName(std::nullopt);
    controller.window()->hide();

    // The popover's content, in a frame like the tray's.
    {
        QWidget frame(nullptr, Qt::Popup);
        auto* content = factory.makePopoverContent(panel, *viewer, [](auto) {}, [](auto&) {}, &frame);
        auto* column = new QVBoxLayout(&frame);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(content);
        frame.show();
        shoot(&frame, "popover");
    }

    // The pairing-code sheet.
    {
        PairingCodeSheet sheet("Studio", "macstudio", [](const std::string&) {}, [] {});
        sheet.show();
        shoot(&sheet, "pairing-code-sheet");
    }

    // The approval dialog for a new device.
    ApprovalDialog::install();
    Approval::request({"Anna's laptop", "A1", false, false}, [](bool) {});
    settle();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
            shoot(box, "approval-dialog");
            box->reject();
        }

    // The session window: connecting, then streaming with its toolbar, menus and pills, then failed.
    {
        auto session = std::make_shared<FakeWindowSession>();
        session->edit().macName = "Studio";
        auto render = f.loop.makeQueue("orvane.viewer.render");
        SessionWindowWidget window(session, f.main, render);
        window.resize(1100, 660);
        window.show();
        session->setPhase(ViewerPhase::connecting);
        f.loop.runReady();
        shoot(&window, "session-connecting");
        session->publish([](auto& p) {
            p.phase.kind = ViewerPhase::connected;
            p.videoReady = true;
            p.frontAppName = "Files";
            p.stats = {60, 24.5, 3};
            p.displays = {DisplayInfo{1, "Built-in", 1440, 900, true, {}, {}, {}},
                          DisplayInfo{2, "DELL U2720Q", 2560, 1440, false, {}, {}, {}}};
            p.encodedPixelSize = std::make_pair(int64_t(2880), int64_t(1800));
        });
        f.loop.runReady();
        shoot(&window, "session-toolbar");
        auto* hud = window.hudView();
        hud->rebuildMenus();
        shootMenu(hud->displayMenu(), "session-display-menu");
        shootMenu(hud->shortcutsMenu(), "session-options-menu");
        session->publish([](auto& p) {
            p.toast = L10n::t("已发送剪贴板到对方");
            p.transfer = ViewerSession::Transfer{1, "quarterly-report.pdf", 0.4, true};
        });
        f.loop.runReady();
        shoot(&window, "session-toast-and-transfer");
        session->publish([](auto& p) {
            p.toast.reset();
            p.transfer.reset();
            p.videoReady = false;
            p.phase.kind = ViewerPhase::reconnecting;
        });
        f.loop.runReady();
        shoot(&window, "session-reconnecting");
        session->publish([](auto& p) {
            p.phase.kind = ViewerPhase::failed;
            p.phase.text = L10n::t("连接失败：%@", {L10n::t("设备认证失败")});
        });
        f.loop.runReady();
        shoot(&window, "session-failed");
        window.hide();
    }

    // The curtain over this computer's screens while a viewer controls it.
    {
        auto curtain = CurtainWindows::create(DisplaySystem::create());
        const auto screens = curtain->screens();
        for (const auto& s : screens) curtain->cover(s.id, s.frame, "Anna's laptop", [] {});
        settle();
        if (QScreen* screen = QGuiApplication::primaryScreen(); screen && !screens.empty())
            save(screen->grabWindow(0), "curtain");
        else
            std::fprintf(stderr, "screenshot-tour: no screen to curtain\n");
        for (const auto& s : screens) curtain->remove(s.id);
    }
    settle();
    return 0;
}
