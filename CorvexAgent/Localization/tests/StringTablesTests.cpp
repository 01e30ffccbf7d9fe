#include "CorvexAgent/Localization/HostStrings.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Localization/L10nViewer.h"
#include "CorvexAgent/Localization/PanelStrings.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <vector>

namespace {

struct NamedSet {
    const char* name;
    std::span<const StringRow> rows;
    std::size_t expectedKeys;
};

std::vector<NamedSet> allSets() {
    return {{"L10n", L10n::rows(), 84},
            {"L10nViewer", L10nViewer::rows(), 196},
            {"HostStrings", HostStrings::rows(), 7},
            {"PanelStrings", PanelStrings::rows(), 17}};
}

std::vector<std::string> placeholders(const std::string& text) {
    static const std::regex pattern(R"(%@|%d|%\.1f)");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        found.push_back(it->str());
    }
    return found;
}

TEST(StringTablesTests, EveryKeyIsUniqueAndKeepsItsPlaceholdersInEveryLanguage) {
    std::set<std::string> seen;
    for (const NamedSet& set : allSets()) {
        SCOPED_TRACE(set.name);
        EXPECT_EQ(set.rows.size(), set.expectedKeys);
        for (const StringRow& row : set.rows) {
            SCOPED_TRACE(row.key);
            EXPECT_TRUE(seen.insert(row.key).second) << "key repeated";
            const auto expected = placeholders(row.key);
            for (std::size_t column = 0; column < kTranslatedLanguages.size(); ++column) {
                SCOPED_TRACE(std::string(kTranslatedLanguages[column]));
                const char* text = row.texts[column];
                ASSERT_NE(text, nullptr) << "text missing";
                EXPECT_FALSE(std::string(text).empty());
                EXPECT_EQ(placeholders(text), expected);
            }
        }
    }
    EXPECT_EQ(seen.size(), 304u);
}

TEST(StringTablesTests, CatalogueHoldsEveryKeyInEveryTranslatedLanguage) {
    const TableSet& catalog = L10n::catalog();
    EXPECT_EQ(catalog.size(), kTranslatedLanguages.size() + 1);
    ASSERT_TRUE(catalog.contains(kKeyLanguage));
    EXPECT_LT(catalog.find(kKeyLanguage)->second.size(), 304u);
    for (std::string_view language : kTranslatedLanguages) {
        SCOPED_TRACE(std::string(language));
        ASSERT_TRUE(catalog.contains(language));
        EXPECT_EQ(catalog.find(language)->second.size(), 304u);
    }
}

std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

// One word per language for the terms users meet on several screens: a text that speaks of the pairing
// code in English must use the same word in every translation.
TEST(StringTablesTests, TermsAreTranslatedConsistently) {
    struct Term {
        const char* english;
        std::array<const char*, kTranslatedLanguages.size()> words;
    };
    const Term terms[] = {
        {"pairing code",
         {"pairing code", "配對碼", "ペアリングコード", "페어링 코드", "kopplungscode", "code d’appairage",
          "código de emparejamiento"}},
        {"screen capture",
         {"screen capture", "擷取", "キャプチャ", "캡처", "aufnahme", "capture", "captura"}},
    };
    for (const Term& term : terms) {
        for (const NamedSet& set : allSets()) {
            for (const StringRow& row : set.rows) {
                if (lowered(row.texts[0]).find(term.english) == std::string::npos) continue;
                for (std::size_t column = 1; column < kTranslatedLanguages.size(); ++column) {
                    EXPECT_NE(lowered(row.texts[column]).find(term.words[column]), std::string::npos)
                        << row.key << " in " << kTranslatedLanguages[column] << ": " << row.texts[column];
                }
            }
        }
    }
}

TEST(StringTablesTests, EnglishTextsAreTranscribedExactly) {
    struct Case {
        const char* key;
        const char* english;
    };
    const Case cases[] = {
        {"等待连接…", "Waiting for connection…"},
        {"、", ", "},
        {"显示器 %d", "Display %d"},
        {"检查更新…", "Check for Updates…"},
        {"进入全屏幕", "Enter Full Screen"},
        {"连接中断，正在重连（%d/%d）…", "Connection lost, reconnecting (%d/%d)…"},
        {"%d × %d · %@ · %.1f Mbps", "%d × %d · %@ · %.1f Mbps"},
        {"%d 帧/秒 · %d 毫秒", "%d fps · %d ms"},
        {"吊销该设备的连接权限", "Revoke this device's access"},
        {"被控时关闭本机显示输出（实验）", "Turn off this computer’s display output during remote control (experimental)"},
        {"允许「%@」连接吗？", "Allow “%@” to connect?"},
        {"⌃⌘Q 锁定屏幕", "Lock screen"},
        {"这台设备首次请求控制你的 Mac。仅在你本人发起连接且认得这台设备时，才点“信任并连接”。\n\n设备标识：%@…",
         "This device is asking to control your computer for the first time. Click “Trust and Connect” only if you started "
         "the connection and recognize the device.\n\nDevice ID: %@…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(L10n::text(c.key, "en"), c.english);
    }
}

// The program runs on Linux and talks to computers running it: no shown text, in any language, names
// another system's machines, settings or key symbols. Simplified Chinese shows a row's own display text
// where it has one, else the key.
TEST(StringTablesTests, NoShownTextSpeaksOfAnotherSystem) {
    const char* const foreign[] = {
        "Mac", "iPad", "iPhone", "Spotlight", "Mission Control", "System Settings", "Privacy & Security", "⌘", "⌥", "⌃",
        // The same settings and features as each language names them.
        "系统设置", "隐私与安全性", "系統設定", "システム設定", "시스템 설정", "Systemeinstellungen", "Réglages Système",
        "Ajustes del Sistema", "调度中心", "聚焦搜索"};
    // Texts allowed to hold one of the words above, with the reason. None today.
    const std::set<std::pair<std::string, std::string>> allowed = {};
    for (const NamedSet& set : allSets()) {
        for (const StringRow& row : set.rows) {
            std::vector<std::pair<std::string, std::string>> shown = {
                {std::string(kKeyLanguage), row.simplified != nullptr ? row.simplified : row.key}};
            for (std::size_t column = 0; column < kTranslatedLanguages.size(); ++column) {
                if (row.texts[column] != nullptr) shown.emplace_back(kTranslatedLanguages[column], row.texts[column]);
            }
            for (const auto& [language, text] : shown) {
                if (allowed.contains({row.key, language})) continue;
                for (const char* word : foreign) {
                    EXPECT_EQ(text.find(word), std::string::npos)
                        << set.name << ": " << row.key << " in " << language << " shows \u201C" << word << "\u201D: " << text;
                }
            }
            if (row.simplified != nullptr) {
                EXPECT_EQ(placeholders(row.simplified), placeholders(row.key)) << row.key;
                EXPECT_NE(std::string(row.simplified), row.key) << "a display text equal to its key";
            }
        }
    }
}

TEST(StringTablesTests, SimplifiedChineseShowsARowsOwnTextAndNeverFallsBackToEnglish) {
    EXPECT_EQ(L10n::text("⌃⌘Q 锁定屏幕", "zh-Hans"), "锁定屏幕");
    EXPECT_EQ(L10n::text("等待连接…", "zh-Hans"), "等待连接…");
    EXPECT_EQ(L10n::text("不在目录里的文字", "zh-Hans"), "不在目录里的文字");
    EXPECT_EQ(L10n::text("⌃⌘Q 锁定屏幕", "fr"), "Verrouiller l’écran");
    EXPECT_EQ(L10n::text("⌃⌘Q 锁定屏幕", "xx"), "Lock screen");
}

// A wrong code can happen on a first pairing, when there is no paired entry yet, or with a paired
// computer whose code changed: the message fits both and names the menu entry as that language shows it.
TEST(StringTablesTests, TheWrongCodeMessageFitsAFirstPairingAndAPairedComputer) {
    const char* wrongCode = "配对码不对，或对方已更换配对码。可在「连接」页的已配对列表里点「⋯」更换配对码。";
    std::vector<std::string> languages = {std::string(kKeyLanguage)};
    languages.insert(languages.end(), kTranslatedLanguages.begin(), kTranslatedLanguages.end());
    for (const std::string& language : languages) {
        SCOPED_TRACE(language);
        const std::string text = L10n::text(wrongCode, language);
        EXPECT_EQ(text.find("⋯"), std::string::npos) << text;
        EXPECT_NE(text.find(L10n::text("更换配对码…", language)), std::string::npos) << text;
        EXPECT_NE(text.find(L10n::text("本机", language)), std::string::npos) << text;
    }
}

TEST(StringTablesTests, MergeKeepsTheFirstTextAndSkipsMissingOnes) {
    const StringRow first[] = {{"甲", {"A", "甲甲", nullptr, nullptr, nullptr, nullptr, nullptr}},
                               {"甲", {"A again", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}}};
    const StringRow second[] = {{"甲", {"B", nullptr, nullptr, nullptr, nullptr, nullptr, "Be"}},
                                {"乙", {"C", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}}};
    TableSet merged = makeTableSet(first);
    EXPECT_EQ(merged.at("en").at("甲"), "A");
    EXPECT_FALSE(merged.at("ja").contains("甲"));
    mergeFirstWins(merged, makeTableSet(second));
    EXPECT_EQ(merged.at("en").at("甲"), "A");
    EXPECT_EQ(merged.at("en").at("乙"), "C");
    EXPECT_EQ(merged.at("zh-Hant").at("甲"), "甲甲");
    EXPECT_EQ(merged.at("es").at("甲"), "Be");
}

}  // namespace
