#include "CorvexAgent/Localization/L10n.h"

#include "Platform/Core/UserDefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

namespace {

using Environment = std::map<std::string, std::string>;

// Installs a temporary settings file and a fake environment for the catalogue; puts the process's own
// back afterwards.
class L10nTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-l10n-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        defaults_ = std::make_unique<UserDefaults>(folder_ + "/defaults.json");
        install();
    }
    void TearDown() override {
        L10n::setSources({});
        std::filesystem::remove_all(folder_);
    }

    void install() {
        L10n::setSources({defaults_.get(), [this](const std::string& name) -> std::optional<std::string> {
                              const auto it = environment_.find(name);
                              if (it == environment_.end()) return std::nullopt;
                              return it->second;
                          }});
    }
    void setOverride(const std::optional<std::string>& value) {
        if (value) {
            defaults_->setString("app.languageOverride", *value);
        } else {
            defaults_->remove("app.languageOverride");
        }
    }

    std::string folder_;
    std::unique_ptr<UserDefaults> defaults_;
    Environment environment_;
};

TEST_F(L10nTest, ResolvesTheInterfaceLanguage) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        Environment environment;
        std::string expected;
    };
    const Case cases[] = {
        // The preferred-language list in the system's own tag form.
        {"Hant tag first", {}, {{"LANGUAGE", "zh-Hant-TW:en-US"}}, "zh-Hant"},
        {"zh-HK alone", {}, {{"LANGUAGE", "zh-HK"}}, "zh-Hant"},
        {"zh-MO alone", {}, {{"LANGUAGE", "zh-MO"}}, "zh-Hant"},
        {"zh-SG alone", {}, {{"LANGUAGE", "zh-SG"}}, "zh-Hans"},
        {"zh-Hans-CN alone", {}, {{"LANGUAGE", "zh-Hans-CN"}}, "zh-Hans"},
        {"unsupported first, walk continues", {}, {{"LANGUAGE", "pt-BR:de-CH"}}, "de"},
        {"unsupported alone", {}, {{"LANGUAGE", "pt-BR"}}, "en"},
        {"first match wins over later Chinese", {}, {{"LANGUAGE", "fr-CA:zh-Hans"}}, "fr"},
        {"Chinese after an unsupported entry", {}, {{"LANGUAGE", "it-IT:zh-Hant"}}, "zh-Hant"},
        // Linux locale forms.
        {"zh_TW.UTF-8", {}, {{"LANG", "zh_TW.UTF-8"}}, "zh-Hant"},
        {"zh_HK", {}, {{"LANG", "zh_HK"}}, "zh-Hant"},
        {"zh_CN.UTF-8", {}, {{"LANG", "zh_CN.UTF-8"}}, "zh-Hans"},
        {"C", {}, {{"LANG", "C"}}, "en"},
        {"POSIX", {}, {{"LANG", "POSIX"}}, "en"},
        {"C.UTF-8", {}, {{"LANG", "C.UTF-8"}}, "en"},
        {"empty environment", {}, {}, "en"},
        {"LANGUAGE list before the locale", {}, {{"LANGUAGE", "ja_JP:ko"}, {"LANG", "de_DE.UTF-8"}}, "ja"},
        {"empty LANGUAGE entries skipped", {}, {{"LANGUAGE", "::C:ko_KR"}, {"LANG", "de_DE.UTF-8"}}, "ko"},
        {"locale after unmatched LANGUAGE", {}, {{"LANGUAGE", "it:pt"}, {"LANG", "es_ES.UTF-8@euro"}}, "es"},
        {"LC_ALL governs", {}, {{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP"}, {"LANG", "fr_FR"}}, "de"},
        {"LC_MESSAGES before LANG", {}, {{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "fr_FR"}}, "ja"},
        {"empty LC_ALL is unset", {}, {{"LC_ALL", ""}, {"LANG", "fr_FR.UTF-8"}}, "fr"},
        {"LC_ALL=C hides LANG", {}, {{"LC_ALL", "C"}, {"LANG", "fr_FR.UTF-8"}}, "en"},
        // The user's choice.
        {"auto follows the system", "auto", {{"LANG", "ko_KR.UTF-8"}}, "ko"},
        {"zh means Simplified", "zh", {{"LANG", "en_US.UTF-8"}}, "zh-Hans"},
        {"explicit choice beats the system", "ja", {{"LANG", "zh_TW.UTF-8"}}, "ja"},
        {"unsupported choice kept as stored", "it", {{"LANG", "de_DE"}}, "it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setOverride(c.stored);
        environment_ = c.environment;
        EXPECT_EQ(L10n::lang(), c.expected);
    }
}

TEST_F(L10nTest, OverrideIsNormalised) {
    EXPECT_EQ(L10n::override(), "auto");
    setOverride("zh");
    EXPECT_EQ(L10n::override(), "zh-Hans");
    setOverride("it");
    EXPECT_EQ(L10n::override(), "it");
}

TEST_F(L10nTest, LooksUpTheQuotedTexts) {
    struct Case {
        const char* language;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"en", "等待连接…", "Waiting for connection…"},
        {"zh-Hant", "等待连接…", "等待連線…"},
        {"ja", "等待连接…", "接続を待機中…"},
        {"ko", "等待连接…", "연결 대기 중…"},
        {"de", "等待连接…", "Warte auf Verbindung…"},
        {"fr", "等待连接…", "En attente de connexion…"},
        {"es", "等待连接…", "Esperando conexión…"},
        {"zh-Hans", "等待连接…", "等待连接…"},
        {"en", "显示器 %d", "Display %d"},
        {"de", "显示器 %d", "Display %d"},
        {"fr", "显示器 %d", "Écran %d"},
        {"es", "显示器 %d", "Pantalla %d"},
        {"zh-Hant", "%d fps · %d ms", "%d 影格/秒 · %d 毫秒"},
        {"en", "连接中断，正在重连（%d/%d）…", "Connection lost, reconnecting (%d/%d)…"},
        {"de", "连接中断，正在重连（%d/%d）…", "Verbindung unterbrochen. Erneuter Versuch (%d/%d) …"},
        {"en", "检查更新…", "Check for Updates…"},
        {"de", "检查更新…", "Nach Updates suchen…"},
        {"fr", "检查更新…", "Rechercher des mises à jour…"},
        {"de", "%d × %d · %@ · %.1f Mbps", "%d × %d · %@ · %.1f Mbit/s"},
        {"fr", "%d × %d · %@ · %.1f Mbps", "%d × %d · %@ · %.1f Mbit/s"},
        {"en", "%d × %d · %@ · %.1f Mbps", "%d × %d · %@ · %.1f Mbps"},
        {"zh-Hant", "%d × %d · %@ · %.1f Mbps", "%d × %d · %@ · %.1f Mbps"},
        {"ja", "%d × %d · %@ · %.1f Mbps", "%d × %d · %@ · %.1f Mbps"},
        {"ko", "%d × %d · %@ · %.1f Mbps", "%d × %d · %@ · %.1f Mbps"},
        {"es", "%d × %d · %@ · %.1f Mbps", "%d × %d · %@ · %.1f Mbps"},
        {"en", "进入全屏幕", "Enter Full Screen"},
        {"de", "进入全屏幕", "Vollbildmodus aktivieren"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.key);
        setOverride(c.language);
        EXPECT_EQ(L10n::t(c.key), c.expected);
    }
}

TEST_F(L10nTest, LookupFallsBackToEnglishThenToTheKey) {
    environment_ = {{"LANG", "de_DE.UTF-8"}};
    setOverride("zh");
    EXPECT_EQ(L10n::t("等待连接…"), "等待连接…");
    // A language without a table reads English; a key in no table reads as itself, in English too.
    setOverride("it");
    EXPECT_EQ(L10n::t("等待连接…"), "Waiting for connection…");
    EXPECT_EQ(L10n::t("这个键不在任何表里"), "这个键不在任何表里");
    setOverride("en");
    EXPECT_EQ(L10n::t("这个键不在任何表里"), "这个键不在任何表里");
}

TEST_F(L10nTest, ChangingTheChoiceTakesEffectOnTheNextLookup) {
    setOverride("en");
    EXPECT_EQ(L10n::t("显示器 %d"), "Display %d");
    EXPECT_EQ(L10n::t("显示器 %d", {2}), "Display 2");
    setOverride("zh");
    EXPECT_EQ(L10n::t("显示器 %d", {2}), "显示器 2");
    setOverride("fr");
    EXPECT_EQ(L10n::t("显示器 %d", {2}), "Écran 2");
    setOverride("auto");
    environment_ = {{"LANG", "en_GB.UTF-8"}};
    EXPECT_EQ(L10n::t("已连接"), "Connected");
}

}  // namespace
