#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/AppVersion.h"
#include "CorvexAgent/Shell/PanelState.h"
#include "Platform/Core/UserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

// The catalogue reads its language from a private settings file set to English.
class EnglishCatalogue : public ::testing::Test {
protected:
    EnglishCatalogue() {
        char tmpl[] = "/tmp/orvane-panel-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        defaults_ = std::make_unique<UserDefaults>(dir_ + "/defaults.json");
        defaults_->setString("app.languageOverride", "en");
        L10n::setSources({defaults_.get(), [](const std::string&) { return std::optional<std::string>(); }});
    }
    ~EnglishCatalogue() override {
        L10n::setSources({});
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    std::unique_ptr<UserDefaults> defaults_;
};

using PanelStateTest = EnglishCatalogue;
using AppVersionTest = EnglishCatalogue;

}  // namespace

TEST_F(PanelStateTest, FreshModelWaitsWithEverythingAvailableAndAutomaticLanguage) {
    PanelState panel;
    EXPECT_EQ(panel.status(), "Waiting for connection…");
    EXPECT_TRUE(panel.readiness().complete());
    EXPECT_TRUE(panel.trustedDevices().empty());
    EXPECT_EQ(panel.languageOverride(), "auto");
    EXPECT_TRUE(panel.automaticChecks());
    EXPECT_FALSE(panel.connected());
    EXPECT_FALSE(panel.onQuit);
}

TEST_F(PanelStateTest, StatusLineIsTranslatedAndTheArgumentInsertedAsItStands) {
    struct Case {
        const char* name;
        HostStatus status;
        const char* expected;
    };
    const Case cases[] = {
        {"with argument", {"已连接：%@", "Studio"}, "Connected: Studio"},
        {"without argument", {"没有已连接的设备", std::nullopt}, "No device is connected"},
        {"unknown key shows itself", {"no such key %@", std::nullopt}, "no such key %@"},
        // A peer chooses its name: placeholders in it are text, never a format.
        {"argument with placeholders", {"已连接：%@", "%@ %d %n %%"}, "Connected: %@ %d %n %%"},
    };
    PanelState panel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel.setCurrentStatus(c.status);
        EXPECT_EQ(panel.status(), c.expected);
    }
}

TEST_F(PanelStateTest, ObserversHearChangesButNotRepeatedValues) {
    PanelState panel;
    int changes = 0;
    const int token = panel.observe([&] { ++changes; });
    panel.setConnected(true);
    panel.setConnected(true);
    panel.setControllerName("Studio");
    panel.setTrustedDevices({{"A", "Air", 0}});
    panel.setTrustedDevices({{"A", "Air", 0}});
    EXPECT_EQ(changes, 3);
    panel.removeObserver(token);
    panel.setConnected(false);
    EXPECT_EQ(changes, 3);
}

TEST_F(AppVersionTest, LabelTable) {
    struct Case {
        std::optional<std::string> shortVersion;
        std::optional<std::string> build;
        const char* expected;
    };
    const Case cases[] = {
        {"1.4.2", "1.4.2", "1.4.2"},
        {"1.4.2", "137", "1.4.2 (137)"},
        {"", "137", "137"},
        {std::nullopt, "137", "137"},
        {std::nullopt, std::nullopt, "Development build"},
        {"", "", "Development build"},
        {"1.4.2", "", "1.4.2"},
        {"1.4.2", std::nullopt, "1.4.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortVersion.value_or("<none>") + " / " + c.build.value_or("<none>"));
        EXPECT_EQ(AppVersion::display(c.shortVersion, c.build), c.expected);
    }
}

TEST_F(AppVersionTest, UpdateOfferLabelsBothVersions) {
    std::string installed = "1.4";
    EXPECT_EQ(NimbraVersionDisplay::updateLabel("1.5", "140", installed, "130"), "1.5 (140)");
    EXPECT_EQ(installed, "1.4 (130)");
    EXPECT_EQ(NimbraVersionDisplay::installedLabel("1.4", "1.4"), "1.4");
}
