#include "CorvexAgent/UI/ConnectView.h"
#include "CorvexAgent/UI/OV.h"
#include "CorvexAgent/UI/PairingCodeSheet.h"
#include "Platform/Core/Utf8.h"
#include "Platform/Qt/testing/ControlsInside.h"
#include "ViewerFixture.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace {

const std::string fullWidth123456 = "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96";

}  // namespace

class PairingCodeSheetTest : public ::testing::Test {
protected:
    void SetUp() override { offscreenApp(); }
    EnglishSettings settings;
    std::vector<std::string> connected;
    int cancels = 0;
    std::unique_ptr<PairingCodeSheet> make(const std::string& name = "Studio") {
        return std::make_unique<PairingCodeSheet>(
            name, "macstudio", [this](const std::string& code) { connected.push_back(code); }, [this] { ++cancels; });
    }
};

TEST_F(PairingCodeSheetTest, TypingKeepsSixDigitsAndOnlySixConfirm) {
    auto sheet = make();
    sheet->show();
    auto* field = sheet->codeField();
    QTest::keyClicks(field, "12a 3-45");
    EXPECT_EQ(field->text(), "12345");
    EXPECT_FALSE(sheet->connectButton()->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(connected.empty()) << "Return with five digits does nothing";

    QTest::keyClicks(field, "67");
    EXPECT_EQ(field->text(), "123456") << "a seventh digit is dropped";
    EXPECT_TRUE(sheet->connectButton()->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(connected, std::vector<std::string>{"123456"});

    field->setText(QString::fromUtf8("987 654"));  // a pasted, grouped code
    EXPECT_EQ(field->text(), "987654");
    field->setText(QString::fromStdString(fullWidth123456));
    EXPECT_EQ(field->text().toStdString(), fullWidth123456) << "other scripts' digits stay as typed";
    sheet->connectButton()->click();
    EXPECT_EQ(connected.back(), "123456") << "the code handed on is ASCII";

    sheet->cancelButton()->click();
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(sheet->isVisible()) << "the caller closes the sheet";
}

namespace {

double luminance(QColor c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// How many pixels of `area` stand out from `background` with at least `ratio` contrast.
int legiblePixels(const QImage& shot, const QRect& area, const QColor& background, double ratio) {
    const double back = luminance(background);
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += (back + 0.05) / (luminance(shot.pixelColor(x, y)) + 0.05) >= ratio;
    return count;
}

}  // namespace

// The empty field's "000 000" placeholder stands out from the field at a legible text's contrast,
// whatever the desktop's palette (the field is always light), and also while the field has the focus,
// as it has from the moment the sheet opens.
TEST_F(PairingCodeSheetTest, TheEmptyFieldsPlaceholderIsLegible) {
    const QPalette desktop = QApplication::palette();
    QPalette dark = desktop;
    dark.setColor(QPalette::Window, QColor(0x2B, 0x2B, 0x2B));
    dark.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x1E));
    dark.setColor(QPalette::Text, QColor(0xEE, 0xEE, 0xEE));
    dark.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    dark.setColor(QPalette::PlaceholderText, QColor(0xEE, 0xEE, 0xEE, 0x80));
    for (const auto& [name, palette] : {std::pair{"desktop palette", desktop}, std::pair{"dark palette", dark}}) {
        SCOPED_TRACE(name);
        QApplication::setPalette(palette);
        auto sheet = make();
        sheet->show();
        QLineEdit* field = sheet->codeField();
        ASSERT_TRUE(field->text().isEmpty());
        ASSERT_EQ(field->placeholderText(), "000 000");
        const QImage shot = sheet->grab().toImage();
        const QRect area(field->mapTo(sheet.get(), QPoint(0, 0)), field->size());
        // Six digits drawn at 4.5:1 (a legible text's contrast) cover far more than the text cursor's line.
        EXPECT_GT(legiblePixels(shot, area, OV::Palette::surfaceSunken(), 4.5), 300);

        sheet->activateWindow();
        field->setFocus();
        QCoreApplication::processEvents();
        ASSERT_TRUE(field->hasFocus());
        EXPECT_GT(legiblePixels(sheet->grab().toImage(), area, OV::Palette::surfaceSunken(), 4.5), 300) << "focused";
    }
    QApplication::setPalette(desktop);
}

TEST_F(PairingCodeSheetTest, NameWithPlaceholdersIsShownAsItStands) {
    auto sheet = make("50% %@ %d Mac");
    EXPECT_EQ(sheet->title().toStdString(), "Connect to \u201C50% %@ %d Mac\u201D");
}

// A host's name of the longest kind ends the title in "…"; the field and both buttons stay in the sheet.
TEST_F(PairingCodeSheetTest, ALongNameKeepsTheButtonsInTheSheet) {
    std::string words;
    while (words.size() < 300) words += "Workstation-of-the-night-shift-";
    auto sheet = make(Utf8::peerName(words));
    sheet->show();
    QApplication::processEvents();
    (void)sheet->grab();
    expectControlsInside(*sheet, *sheet);
    EXPECT_TRUE(sheet->codeField()->isVisible());
    EXPECT_LE(sheet->codeField()->mapTo(sheet.get(), QPoint(sheet->codeField()->width(), 0)).x(), sheet->width());
}

class ConnectViewTest : public ::testing::Test {
protected:
    void SetUp() override { offscreenApp(); }
    ViewerFixture f;
};

TEST_F(ConnectViewTest, DiscoveryIsHeldWhileThePageIsShown) {
    auto viewer = f.makeCoordinator();
    {
        ConnectView page(*viewer);
        EXPECT_EQ(f.browser->users(), 0);
        page.show();
        EXPECT_EQ(f.browser->users(), 1);
        f.found({{"Studio", "HOST-1", "macstudio"}});
        EXPECT_EQ(page.nearbyCards().size(), 1);
        page.hide();
        EXPECT_EQ(f.browser->users(), 0);
        EXPECT_EQ(f.browser->status(), MacBrowser::Status::idle) << "the last holder stops discovery";
        EXPECT_TRUE(f.browser->macs().empty());
        page.show();
        EXPECT_EQ(f.browser->users(), 1);
    }
    EXPECT_EQ(f.browser->users(), 0) << "destroying a shown page releases its hold";

    // Another holder (the coordinator, with paired hosts) keeps discovery running after the page leaves.
    EXPECT_TRUE(PairedMacStore().upsert(PairedMac{"HOST-1", "Studio", "macstudio", "123456", "192.168.1.20", 100, std::nullopt}));
    auto holding = f.makeCoordinator();
    ASSERT_EQ(f.browser->users(), 1);
    ConnectView page(*holding);
    page.show();
    EXPECT_EQ(f.browser->users(), 2);
    page.hide();
    EXPECT_EQ(f.browser->users(), 1);
}

TEST_F(ConnectViewTest, UnpairedHostAsksForACodeThenConnects) {
    auto viewer = f.makeCoordinator();
    ConnectView page(*viewer);
    page.show();
    f.found({{"Studio", "HOST-1", "macstudio"}});
    ASSERT_EQ(page.nearbyCards().size(), 1);
    page.nearbyCards()[0]->click();
    ASSERT_NE(page.openSheet(), nullptr);
    EXPECT_TRUE(f.targets.empty());
    page.openSheet()->codeField()->setText("246810");
    page.openSheet()->connectButton()->click();
    EXPECT_EQ(page.openSheet(), nullptr) << "the sheet closes before connecting";
    ASSERT_EQ(f.targets.size(), 1u);
    EXPECT_EQ(f.targets[0].code, "246810");
    EXPECT_EQ(f.targets[0].macDeviceID, "HOST-1");
}

TEST_F(ConnectViewTest, PairedHostConnectsWithItsStoredCodeAndCanBeForgotten) {
    EXPECT_TRUE(PairedMacStore().upsert(PairedMac{"HOST-1", "Studio", "macstudio", "123456", std::nullopt, 100, std::nullopt}));
    auto viewer = f.makeCoordinator();
    ConnectView page(*viewer);
    page.show();
    f.found({{"Studio", "HOST-1", "macstudio"}});
    ASSERT_NE(page.pairedSection(), nullptr);
    page.nearbyCards()[0]->click();
    EXPECT_EQ(page.openSheet(), nullptr);
    ASSERT_EQ(f.targets.size(), 1u);
    EXPECT_EQ(f.targets[0].code, "123456");

    viewer->paired().forget("HOST-1");
    EXPECT_EQ(page.pairedSection(), nullptr) << "forgetting the only paired host removes the section";
}

TEST_F(ConnectViewTest, AddressForm) {
    auto viewer = f.makeCoordinator();
    ConnectView page(*viewer);
    page.show();
    QTest::keyClicks(page.manualCodeField(), "1x2y3456789");
    EXPECT_EQ(page.manualCodeField()->text(), "123456");
    EXPECT_FALSE(page.manualConnectButton()->isEnabled()) << "no host yet";
    page.manualHostField()->setText("  10.0.0.7:7000 ");
    EXPECT_TRUE(page.manualConnectButton()->isEnabled());
    page.manualConnectButton()->click();
    ASSERT_EQ(f.targets.size(), 1u);
    EXPECT_EQ(f.targets[0].name, "10.0.0.7:7000");
    EXPECT_EQ(f.targets[0].code, "123456");
    EXPECT_EQ(page.manualHostField()->text(), "  10.0.0.7:7000 ") << "fields keep their text";
}

TEST_F(ConnectViewTest, StatusCardReplacesTheGrid) {
    auto viewer = f.makeCoordinator();
    ConnectView page(*viewer);
    page.show();
    f.found({{"Studio", "HOST-1", "macstudio"}});
    ASSERT_EQ(page.nearbyCards().size(), 1);
    f.browses.back()->state({DiscoveryState::failed, NetError::dns(DnsCode::unknown)});
    f.loop.runReady();
    EXPECT_EQ(page.nearbyCards().size(), 0);
}

// Without the discovery daemon the page does not wait for the network forever: it says why nothing can
// be found and how to start the daemon.
TEST_F(ConnectViewTest, WithoutTheDiscoveryDaemonThePageSaysHowToStartIt) {
    auto viewer = f.makeCoordinator();
    ConnectView page(*viewer);
    page.show();
    f.browses.back()->state({DiscoveryState::waiting, NetError::dns(DnsCode::serviceNotRunning)});
    f.loop.runReady();
    QCoreApplication::processEvents();  // the new card is shown by a queued call
    QStringList texts;
    for (QLabel* label : page.findChildren<QLabel*>())
        if (label->isVisibleTo(&page)) texts.push_back(label->text());
    EXPECT_TRUE(texts.contains("Nearby computers cannot be found, and this computer cannot be announced: the Avahi "
                               "daemon is not running. Start it with: sudo systemctl start avahi-daemon"))
        << texts.join("\n").toStdString();
    EXPECT_FALSE(texts.contains("Waiting for the local network."));
}
