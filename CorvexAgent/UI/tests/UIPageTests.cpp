#include "CorvexAgent/Shell/PanelState.h"
#include "CorvexAgent/UI/ConnectView.h"
#include "CorvexAgent/UI/MainWindow.h"
#include "CorvexAgent/UI/MenuBarPopoverView.h"
#include "CorvexAgent/UI/SettingsView.h"
#include "CorvexAgent/UI/ThisMacView.h"
#include "CorvexAgent/UI/UIContentFactory.h"
#include "Platform/Core/Utf8.h"
#include "Platform/Qt/testing/ControlsInside.h"
#include "Platform/Qt/testing/PlainLabels.h"
#include "ViewerFixture.h"

#include <algorithm>

#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

class PageTest : public ::testing::Test {
protected:
    void SetUp() override { offscreenApp(); }
    ViewerFixture f;
    PanelState panel;
};

TEST_F(PageTest, ThisMacCardsFollowThePanel) {
    panel.setPairingCode("123456");
    ThisMacView page(panel, f.main);
    auto names = [&] {
        QStringList out;
        for (auto* block : page.blocks()) out.push_back(block->objectName());
        return out;
    };
    EXPECT_EQ(names(), (QStringList{"hero", "pairingAndNetwork", "requirements", "virtualDisplay", "trusted"}));
    HostReadiness noXTest;
    noXTest.xtest = false;
    panel.setReadiness(noXTest);
    EXPECT_EQ(names(), (QStringList{"hero", "requirements", "pairingAndNetwork", "virtualDisplay", "trusted"}));
    EXPECT_EQ(page.heroTitle(), "Idle, waiting for connection");
    panel.setCurrentStatus({HostStatus::kAwaitingApprovalKey, "orv-viewer"});  // the approval dialog is open
    EXPECT_EQ(page.heroTitle(), "Waiting for your approval of “orv-viewer”");
    panel.setConnected(true);
    panel.setControllerName(std::string());
    EXPECT_EQ(page.heroTitle(), "Being controlled");

    // The switch asks; it moves only when the shell publishes the new state.
    std::vector<bool> asked;
    panel.onToggleVirtualDisplay = [&](bool on) { asked.push_back(on); };
    page.virtualDisplaySwitch()->click();
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_FALSE(page.virtualDisplaySwitch()->isChecked());
    panel.setVirtualDisplayOn(true);
    EXPECT_TRUE(page.virtualDisplaySwitch()->isChecked());

    // Copy puts the stored code, without the display gap, and the mark clears 1.4 s later.
    page.copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "123456");
    EXPECT_EQ(page.copyButton()->text(), "Copied");
    f.loop.advance(1.5);
    EXPECT_EQ(page.copyButton()->text(), "Copy");
}

// While a viewer is in control the hero card gains its buttons; at the page width of the main window's
// default size every card still fits, so neither "Disconnect" nor the addresses are cut off at the edge.
TEST_F(PageTest, EveryCardFitsThePageWhileAViewerIsInControl) {
    panel.setPairingCode("318047");
    panel.setLanIP("10.77.0.1");
    panel.setConnected(true);
    panel.setControllerName(std::string("orv-viewer"));
    ThisMacView page(panel, f.main);
    page.resize(672, 900);  // the page beside the sidebar in an 880-pixel-wide window
    page.show();
    QCoreApplication::processEvents();
    ASSERT_FALSE(page.blocks().isEmpty());
    for (auto* block : page.blocks()) {
        SCOPED_TRACE(block->objectName().toStdString());
        for (auto* w : block->findChildren<QWidget*>()) {
            if (!w->isVisible() || (!qobject_cast<QPushButton*>(w) && !qobject_cast<QLabel*>(w))) continue;
            const auto* button = qobject_cast<QPushButton*>(w);
            const QString text = button ? button->text() : static_cast<QLabel*>(w)->text();
            EXPECT_LE(w->mapTo(&page, QPoint(w->width(), 0)).x(), page.width()) << text.toStdString();
        }
    }
}

// Beside the session's buttons, at the page width of the main window's default size, the hero title
// has two lines: an ordinary controller name shows whole, a long one ends the second line in "…" (and
// shows whole on hover), never cut off mid-word at the edge nor widening the card.
TEST_F(PageTest, TheHeroTitleShowsAnOrdinaryNameWholeAndEndsALongOneInAnEllipsis) {
    panel.setConnected(true);
    ThisMacView page(panel, f.main);
    page.resize(672, 900);  // the page beside the sidebar in an 880-pixel-wide window
    page.show();
    struct Case {
        std::string name;
        bool whole;
    };
    for (const Case& c : {Case{"orv-viewer", true},
                          Case{"Workstation of the night shift in the third-floor lab of the east wing, second desk", false}}) {
        SCOPED_TRACE(c.name);
        panel.setControllerName(c.name);
        QCoreApplication::processEvents();
        OVElidedLabel* title = nullptr;  // the page builds its cards anew; the old ones wait hidden to go
        for (auto* label : page.findChildren<OVElidedLabel*>("heroTitle"))
            if (label->isVisibleTo(&page)) title = label;
        ASSERT_NE(title, nullptr);
        ASSERT_EQ(title->text(), QString::fromStdString(L10n::t("「%@」正在控制本机", {c.name})));
        const QString shown = title->shownText();
        EXPECT_EQ(!shown.contains(QChar(0x2026)), c.whole) << shown.toStdString();
        EXPECT_LE(shown.count(QChar('\n')), 1) << "two lines at most";
        EXPECT_GE(title->height(), (shown.count(QChar('\n')) + 1) * title->fontMetrics().height()) << "room for them";
        title->grab();  // painted: the tooltip follows what was drawn
        EXPECT_EQ(title->toolTip(), c.whole ? QString() : title->text());
        EXPECT_LE(title->mapTo(&page, QPoint(title->width(), 0)).x(), page.width());
    }
}

// The card shows what the host needs as the desktop offers it, never a permission there is nothing to
// grant for, and opening the page probes the desktop again.
TEST_F(PageTest, TheRequirementsCardShowsWhatTheDesktopOffersAndOpeningThePageChecksAgain) {
    int checks = 0;
    panel.onCheckReadiness = [&] { ++checks; };
    HostReadiness readiness;
    readiness.damage = false;
    readiness.soundServer = false;
    readiness.discoveryDaemon = false;
    panel.setReadiness(readiness);
    ThisMacView page(panel, f.main);
    EXPECT_EQ(checks, 1);
    QWidget* card = nullptr;
    for (auto* block : page.blocks())
        if (block->objectName() == "requirements") card = block;
    ASSERT_NE(card, nullptr);
    QStringList texts;
    for (auto* label : card->findChildren<QLabel*>()) texts.push_back(label->text());
    // OVPill has no meta-object of its own: findChildren<OVPill*> would match every widget.
    auto pillTexts = [](QWidget* root) {
        QStringList out;
        for (auto* child : root->findChildren<QWidget*>())
            if (auto* pill = dynamic_cast<OVPill*>(child)) out.push_back(pill->text());
        return out;
    };
    QStringList states = pillTexts(card);
    EXPECT_EQ(states, (QStringList{"Missing", "Available", "Missing", "Missing"}));
    EXPECT_TRUE(texts.contains("Requirements"));
    EXPECT_TRUE(texts.contains("3 missing"));
    EXPECT_TRUE(texts.contains("The Avahi daemon is not running: nearby computers cannot find this one, and none can "
                               "be found from here. Start it with: sudo systemctl start avahi-daemon"));
    EXPECT_TRUE(texts.contains("The X server lacks these extensions: DAMAGE. Use an X server that provides them "
                               "(such as Xorg) and run Orvane on the same computer."));
    EXPECT_TRUE(texts.contains("No sound server found. Start PulseAudio or PipeWire (pipewire-pulse) in this session."));
    for (const QString& text : texts) {
        EXPECT_FALSE(text.contains("Granted") || text.contains("Screen Recording") || text.contains("Accessibility"))
            << text.toStdString();
    }

    // A later probe that finds everything updates the open page.
    panel.setReadiness(HostReadiness{});
    states.clear();
    for (auto* block : page.blocks())
        if (block->objectName() == "requirements") states = pillTexts(block);
    EXPECT_EQ(states, (QStringList{"Available", "Available", "Available", "Available"}));
}

// The Desktop row sits in the requirements card as the rows under it do: as far from the card's title
// as a requirement's text is from the line above it, and as far from the line below it.
TEST_F(PageTest, TheDesktopRowIsSpacedLikeTheRequirementRows) {
    for (const DesktopBackend backend : {DesktopBackend::x11, DesktopBackend::gnome}) {
        SCOPED_TRACE(DesktopBackends::name(backend));
        HostReadiness readiness;
        readiness.backend = backend;
        panel.setReadiness(readiness);
        ThisMacView page(panel, f.main);
        page.resize(720, 1400);
        page.show();
        QCoreApplication::processEvents();
        QWidget* card = nullptr;
        for (auto* block : page.blocks())
            if (block->objectName() == "requirements") card = block;
        ASSERT_NE(card, nullptr);
        // Vertical extent of a widget in the card's coordinates.
        const auto top = [card](QWidget* w) { return w->mapTo(card, QPoint(0, 0)).y(); };
        const auto bottom = [card](QWidget* w) { return w->mapTo(card, QPoint(0, w->height())).y(); };
        const auto label = [card](const QString& text) -> QLabel* {
            for (auto* l : card->findChildren<QLabel*>())
                if (l->text() == text) return l;
            return nullptr;
        };
        std::vector<QWidget*> dividers;
        for (auto* child : card->findChildren<QWidget*>())
            if (dynamic_cast<OVDivider*>(child)) dividers.push_back(child);
        std::sort(dividers.begin(), dividers.end(), [&](QWidget* a, QWidget* b) { return top(a) < top(b); });
        QLabel* title = label("Requirements");
        QLabel* desktop = label("Desktop");
        QLabel* capture = label("Screen capture");
        ASSERT_TRUE(title && desktop && capture);
        ASSERT_GE(dividers.size(), 2u);

        // The screen-capture row lies between the first two lines; its last text is its hint.
        QWidget* captureRow = capture->parentWidget();
        int captureTextBottom = bottom(capture);
        for (auto* l : captureRow->findChildren<QLabel*>()) captureTextBottom = std::max(captureTextBottom, bottom(l));
        const int rowAbove = top(capture) - bottom(dividers[0]);
        const int rowBelow = top(dividers[1]) - captureTextBottom;
        EXPECT_NEAR(top(desktop) - bottom(title), rowAbove, 2) << "the Desktop row sits tight under the title";
        EXPECT_NEAR(top(dividers[0]) - bottom(desktop), rowBelow, 2) << "the Desktop row sits tight over the line";
    }
}

TEST_F(PageTest, SettingsSwitchesCallTheShellAndStoreViewerChoices) {
    auto& defaults = *f.settings.defaults;
    SettingsView page(panel, defaults, {});
    EXPECT_EQ(page.sectionTitles(), (QStringList{"Background", "Controlling another computer", "Quality", "Language", "About"}));

    std::vector<bool> launch;
    panel.onToggleLaunchAtLogin = [&](bool on) { launch.push_back(on); };
    page.backgroundSwitches()[0]->click();
    EXPECT_EQ(launch, std::vector<bool>{true});
    EXPECT_FALSE(page.backgroundSwitches()[0]->isChecked()) << "shows the new value only once published";

    panel.setConnected(true);
    EXPECT_FALSE(page.backgroundSwitches()[2]->isEnabled());
    panel.setDisconnectLocalDisplays(true);
    EXPECT_TRUE(page.backgroundSwitches()[2]->isEnabled());

    page.modeOptions()[1]->click();
    EXPECT_EQ(defaults.string(ViewerPrefs::modeKey), "standard");
    page.qualityOptions()[3]->click();
    EXPECT_EQ(defaults.string(ViewerPrefs::qualityKey), "eco");
    EXPECT_FALSE(page.chromaSwitch()->isChecked()) << "what a session does with the software decoder";
    page.chromaSwitch()->click();
    EXPECT_EQ(defaults.boolean(ViewerPrefs::chroma444Key), true);

    // A language choice without the shell's callback leaves the picker on the published value.
    page.languagePicker()->activated(3);
    QCoreApplication::processEvents();
    EXPECT_EQ(page.languagePicker()->currentData().toString(), "auto");

    panel.onCheckForUpdates = [] {};
    panel.setAvailableVersion(std::string("1.5"));
    ASSERT_NE(page.updateButton(), nullptr);
    EXPECT_EQ(page.updateButton()->text(), "Update to 1.5…");
}

// Choosing another language redraws the page in it where the reader had scrolled to.
TEST_F(PageTest, SettingsKeepsItsScrollPositionWhenTheLanguageChanges) {
    auto& defaults = *f.settings.defaults;
    panel.onSetLanguage = [&](const std::string& code) {
        defaults.setString(std::string(L10n::kLanguageOverrideKey), code);
        panel.setLanguageOverride(code);
    };
    SettingsView page(panel, defaults, {});
    page.resize(720, 420);
    page.show();
    QCoreApplication::processEvents();
    auto* bar = page.findChild<QScrollArea*>()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 200) << "the page is taller than its window";
    bar->setValue(bar->maximum());
    const int before = bar->value();

    const int german = page.languagePicker()->findData("de");
    ASSERT_GE(german, 0);
    page.languagePicker()->activated(german);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(page.sectionTitles().front(), "Hintergrund") << "redrawn in German";
    EXPECT_EQ(bar->value(), std::min(before, bar->maximum())) << "not back at the top";
    EXPECT_GT(bar->value(), 200);
    defaults.setString(std::string(L10n::kLanguageOverrideKey), "en");
}

TEST_F(PageTest, PopoverCopyAndRows) {
    panel.setPairingCode("123456");
    PairedMacStore store;
    for (auto id : {"1", "2", "3", "4"}) EXPECT_TRUE(store.upsert(PairedMac{id, std::string("Mac ") + id, "imac", "111111", {}, {}, {}}));
    auto viewer = f.makeCoordinator();
    std::vector<MainSection> opened;
    std::vector<std::string> connected;
    MenuBarPopoverView popover(
        panel, *viewer, f.main, [&](MainSection s) { opened.push_back(s); },
        [&](const PairedMac& m) { connected.push_back(m.id); });
    EXPECT_EQ(popover.codeText(), "123 456");
    EXPECT_EQ(popover.recentRows().size(), 3);
    popover.recentRows()[0]->click();
    EXPECT_EQ(connected.size(), 1u);
    popover.addRow()->click();
    EXPECT_EQ(opened, std::vector<MainSection>{MainSection::connect});

    popover.copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "123456");
    EXPECT_TRUE(popover.codeCopied());
    f.loop.advance(0.6);
    popover.copyButton()->click();
    f.loop.advance(0.61);
    EXPECT_FALSE(popover.codeCopied()) << "cleared 1.2 s after the first copy";

    EXPECT_EQ(popover.updatePill(), nullptr);
    panel.setAvailableVersion(std::string("2.0"));
    EXPECT_EQ(popover.updatePill(), nullptr) << "no pill without an installed check";
    panel.onCheckForUpdates = [] {};
    panel.setConnected(true);
    EXPECT_NE(popover.updatePill(), nullptr);
    EXPECT_EQ(popover.copyButton(), nullptr) << "the controlled row replaces the code";
}

namespace {
QStringList labelTexts(QWidget* root) {
    QStringList out;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root)) out.push_back(label->text());
    return out;
}
QPushButton* buttonTitled(QWidget* root, const QString& title) {
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (button->text() == title && button->isVisibleTo(root)) return button;
    return nullptr;
}
}  // namespace

// A host that cannot listen says so on the page and in the popover, offers no usable code, and tries
// again when asked; once it listens, both are as before.
TEST_F(PageTest, AHostThatCannotListenSaysWhyOffersNoCodeAndTriesAgainWhenAsked) {
    panel.setPairingCode("123456");
    int retries = 0;
    panel.onRetryListening = [&] { ++retries; };
    auto viewer = f.makeCoordinator();
    MenuBarPopoverView popover(panel, *viewer, f.main, [](MainSection) {}, [](const PairedMac&) {});
    ThisMacView page(panel, f.main);
    panel.setCurrentStatus({"端口 %@ 已被其他程序占用", "52525"});

    EXPECT_TRUE(labelTexts(&popover).contains("This computer cannot accept connections"));
    EXPECT_TRUE(labelTexts(&popover).contains("Port 52525 is used by another program"));
    EXPECT_EQ(popover.codeText(), "") << "no code is offered";
    EXPECT_EQ(popover.copyButton(), nullptr);
    ASSERT_NE(buttonTitled(&popover, "Try Again"), nullptr);
    buttonTitled(&popover, "Try Again")->click();
    EXPECT_EQ(retries, 1);

    EXPECT_EQ(page.heroTitle(), "This computer cannot accept connections");
    EXPECT_TRUE(labelTexts(&page).contains("Port 52525 is used by another program"));
    QWidget* requirements = nullptr;
    for (auto* block : page.blocks())
        if (block->objectName() == "requirements") requirements = block;
    ASSERT_NE(requirements, nullptr);
    EXPECT_FALSE(labelTexts(requirements).contains("Ready")) << "the desktop offers all, but nobody can connect";
    EXPECT_TRUE(labelTexts(requirements).contains("Port 52525 is used by another program"));
    EXPECT_TRUE(labelTexts(&page).contains(
        "No device can connect with this code until this computer accepts connections again."));
    EXPECT_FALSE(page.copyButton()->isEnabled());
    ASSERT_NE(buttonTitled(&page, "Try Again"), nullptr);
    buttonTitled(&page, "Try Again")->click();
    EXPECT_EQ(retries, 2);

    // An error without a port of its own is given in words.
    panel.setCurrentStatus({"启动失败：%@", "Cannot assign requested address"});
    EXPECT_TRUE(labelTexts(&popover).contains("Failed to start: Cannot assign requested address"));
    EXPECT_EQ(page.heroTitle(), "This computer cannot accept connections");

    panel.setCurrentStatus({"等待连接…", std::nullopt});
    EXPECT_EQ(popover.codeText(), "123 456");
    EXPECT_FALSE(labelTexts(&popover).contains("This computer cannot accept connections"));
    EXPECT_EQ(page.heroTitle(), "Idle, waiting for connection");
    EXPECT_TRUE(page.copyButton()->isEnabled());
    EXPECT_EQ(buttonTitled(&page, "Try Again"), nullptr);
}

// While new pairings are paused the page and the popover say so, beside whatever status line the
// listener gives meanwhile and also while a viewer is connected, until pairing is open again.
TEST_F(PageTest, PausedPairingIsShownBesideTheStatusLineUntilItEnds) {
    panel.setPairingCode("123456");
    auto viewer = f.makeCoordinator();
    MenuBarPopoverView popover(panel, *viewer, f.main, [](MainSection) {}, [](const PairedMac&) {});
    ThisMacView page(panel, f.main);
    const QString pause = "Someone is guessing the pairing code: 31 wrong codes within an hour, the latest from "
                          "198.51.100.31. New pairings are paused";
    panel.setPairingPause(HostStatus{HostStatus::codeGuessingKey, std::string("198.51.100.31"), 31});
    panel.setCurrentStatus({"已拒绝：%@ 失败过多，暂时锁定", "198.51.100.31"});
    EXPECT_TRUE(labelTexts(&page).contains(pause));
    EXPECT_TRUE(labelTexts(&page).contains("Rejected: 198.51.100.31 — too many failures, locked temporarily"));
    EXPECT_TRUE(labelTexts(&popover).contains(pause));

    panel.setConnected(true);
    panel.setControllerName(std::string("Viewer"));
    EXPECT_TRUE(labelTexts(&page).contains(pause));
    EXPECT_TRUE(labelTexts(&popover).contains(pause));

    panel.setPairingPause(std::nullopt);
    EXPECT_FALSE(labelTexts(&page).contains(pause));
    EXPECT_FALSE(labelTexts(&popover).contains(pause));
}

TEST_F(PageTest, MainWindowShowsEveryPageAndReopensWhereItWas) {
    auto viewer = f.makeCoordinator();
    UIContentFactory factory(UIServices{f.main, f.settings.defaults.get(), {}});
    auto presenter = factory.makeMainWindow(panel, *viewer);
    auto& controller = static_cast<MainWindowController&>(*presenter);
    int changes = 0;
    controller.setVisibilityChanged([&] { ++changes; });

    controller.show(MainSection::connect);
    EXPECT_TRUE(controller.isVisible());
    EXPECT_FALSE(controller.centerOnNextOpen());
    EXPECT_NE(dynamic_cast<ConnectView*>(controller.view()->page()), nullptr);
    EXPECT_EQ(f.browser->users(), 1) << "the Connect page holds discovery";
    controller.view()->sidebarItems()[2]->click();
    EXPECT_NE(dynamic_cast<SettingsView*>(controller.view()->page()), nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.browser->users(), 0);
    controller.show(MainSection::thisMac);
    EXPECT_NE(dynamic_cast<ThisMacView*>(controller.view()->page()), nullptr);

    controller.window()->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller.isVisible());
    EXPECT_TRUE(controller.centerOnNextOpen());
    controller.show(std::nullopt);
    EXPECT_NE(dynamic_cast<ThisMacView*>(controller.view()->page()), nullptr) << "keeps its page";
    EXPECT_GE(changes, 3);

    EXPECT_EQ(controller.view()->footerText(), "Waiting for connection");
    panel.setConnected(true);
    EXPECT_EQ(controller.view()->footerText(), "A device is controlling this computer");
    EXPECT_EQ(controller.view()->sessionCard(), nullptr);

    auto content = std::unique_ptr<QWidget>(factory.makePopoverContent(panel, *viewer, [](auto) {}, [](auto&) {}, nullptr));
    content->show();
}

// A viewer names itself with markup (bold, a link, an image of /dev/zero), control characters, bytes
// that are not UTF-8 and 100 KB more; the host keeps the name as it arrives. The page, the main
// window's footer and the popover show it as written: every label with it is plain and as large as a
// plain label of that text (a rich one would show a bold x, a link, or load the image).
TEST_F(PageTest, AViewersHostileNameShowsAsPlainTextOnThePageTheFooterAndThePopover) {
    const std::string name = Utf8::peerName(
        std::string(R"(<b>x</b><a href="https://example.com">link</a><img src="/dev/zero">)") +
        "\nSession ended\x01\xe2\x80\xae\xff\xfe" + std::string(100 * 1024, 'W'));
    const QString literal = QString::fromUtf8(name.data(), qsizetype(name.size()));
    panel.setConnected(true);
    panel.setControllerName(name);
    panel.setCurrentStatus(HostStatus{"已连接：%@", name});
    panel.setTrustedDevices({{"A", name, 0}});

    auto viewer = f.makeCoordinator();
    UIContentFactory factory(UIServices{f.main, f.settings.defaults.get(), {}});
    auto presenter = factory.makeMainWindow(panel, *viewer);
    auto& controller = static_cast<MainWindowController&>(*presenter);
    controller.show(MainSection::thisMac);
    auto popover = std::unique_ptr<QWidget>(factory.makePopoverContent(panel, *viewer, [](auto) {}, [](auto&) {}, nullptr));
    popover->show();
    QCoreApplication::processEvents();
    for (QWidget* shown : {static_cast<QWidget*>(controller.view()), popover.get()}) {
        (void)shown->grab();  // lays out and paints every label
        // The page's hero, trusted list and footer; the popover's controller row.
        EXPECT_GE(expectLabelsShowAsWritten(*shown, literal), shown == popover.get() ? 1 : 3);
    }
}

// Peers named with the longest names they may send (255 bytes): the viewer controlling this computer
// (trusted too), a host nearby, a paired host and the host of a session. At the main window's default
// size (880 × 600) This Mac and Connect keep every control in the window, none covering another, and
// so does the popover at its width: the names end in "…" instead.
TEST_F(PageTest, LongPeerNamesKeepEveryControlInView) {
    std::string words;
    while (words.size() < 300) words += "Workstation-of-the-night-shift-";
    const std::string name = Utf8::peerName(words);
    panel.setPairingCode("318047");
    panel.setLanIP("10.77.0.1");
    panel.setConnected(true);
    panel.setControllerName(name);
    panel.setCurrentStatus(HostStatus{"已连接：%@", name});
    panel.setTrustedDevices({{"A", name, 0}});
    f.playHost = true;
    auto viewer = f.makeCoordinator();
    ASSERT_TRUE(viewer->paired().upsert(PairedMac{"HOST-1", name, "macstudio", "123456", "192.168.1.20", std::nullopt, std::nullopt}));
    viewer->connect(*ConnectTarget::manual("192.0.2.1", "123456"));
    f.loop.runReady();
    f.hosts.back()->macName = name;
    f.hosts.back()->open();
    ASSERT_NE(viewer->activeSession(), nullptr);
    const auto badges = [](const QWidget* w) {
        return dynamic_cast<const OVPill*>(w) || dynamic_cast<const OVIconBadge*>(w) || dynamic_cast<const OVStatusDot*>(w);
    };

    UIContentFactory factory(UIServices{f.main, f.settings.defaults.get(), {}});
    auto presenter = factory.makeMainWindow(panel, *viewer);
    auto& controller = static_cast<MainWindowController&>(*presenter);
    for (MainSection section : {MainSection::thisMac, MainSection::connect}) {
        SCOPED_TRACE(int(section));
        controller.show(section);
        QWidget& window = *controller.window();
        window.resize(880, 600);
        f.found({{name, "HOST-2", "imac"}, {name, "HOST-1", "macstudio"}});
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();  // the grid settles its columns
        (void)window.grab();
        ASSERT_EQ(window.width(), 880);
        expectControlsInside(window, window, badges);
    }
    auto popover = std::unique_ptr<QWidget>(factory.makePopoverContent(panel, *viewer, [](auto) {}, [](auto&) {}, nullptr));
    popover->show();
    QCoreApplication::processEvents();
    (void)popover->grab();
    expectControlsInside(*popover, *popover, badges);
}
