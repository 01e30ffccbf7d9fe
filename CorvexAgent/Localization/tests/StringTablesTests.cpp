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
    return {{"L10n", L10n::rows(), 73},
            {"L10nViewer", L10nViewer::rows(), 190},
            {"HostStrings", HostStrings::rows(), 7},
            {"PanelStrings", PanelStrings::rows(), 6}};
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
    EXPECT_EQ(seen.size(), 276u);
}

TEST(StringTablesTests, CatalogueHoldsEveryKeyInEveryTranslatedLanguage) {
    const TableSet& catalog = L10n::catalog();
    EXPECT_EQ(catalog.size(), kTranslatedLanguages.size());
    EXPECT_FALSE(catalog.contains("zh-Hans"));
    for (std::string_view language : kTranslatedLanguages) {
        SCOPED_TRACE(std::string(language));
        ASSERT_TRUE(catalog.contains(language));
        EXPECT_EQ(catalog.find(language)->second.size(), 276u);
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
        {"screen recording",
         {"screen recording", "螢幕錄製", "画面収録", "화면 기록", "bildschirmaufnahme", "enregistrement de l’écran",
          "grabación de pantalla"}},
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
        {"被控时关闭本机显示输出（实验）", "Turn off this Mac’s display output during remote control (experimental)"},
        {"允许「%@」连接吗？", "Allow “%@” to connect?"},
        {"⌃⌘Q 锁定屏幕", "⌃⌘Q Lock screen"},
        {"这台设备首次请求控制你的 Mac。仅在你本人发起连接且认得这台设备时，才点“信任并连接”。\n\n设备标识：%@…",
         "This device is asking to control your Mac for the first time. Click “Trust and Connect” only if you started "
         "the connection and recognize the device.\n\nDevice ID: %@…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(L10n::text(c.key, "en"), c.english);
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
