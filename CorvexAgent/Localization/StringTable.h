#pragma once
// The storage form shared by the four string-table sets: each set is a fixed list of rows, one per
// catalogue key (the Simplified-Chinese text) with its text in the seven translated languages, and a
// lookup form (language code -> key -> text) built from that list once, on first use.
// Immutable after construction: safe to read from any queue.

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

// Hashing that lets a std::string_view probe a table keyed by std::string without a copy.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using LanguageTable = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;
// Language code -> that language's table.
using TableSet = std::unordered_map<std::string, LanguageTable, StringHash, std::equal_to<>>;

// The languages that have tables, in the column order of StringRow::texts. Simplified Chinese shows
// its keys, except where a row gives it a display text of its own (StringRow::simplified).
inline constexpr std::array<std::string_view, 7> kTranslatedLanguages = {"en", "zh-Hant", "ja", "ko", "de", "fr", "es"};

struct StringRow {
    const char* key;
    // One text per entry of kTranslatedLanguages, same order. nullptr: no text in that language yet.
    std::array<const char*, kTranslatedLanguages.size()> texts;
    // The Simplified-Chinese text when it differs from the key (a key keeps the wording of an older
    // text that peers and stored data still use); nullptr: the key is the text.
    const char* simplified = nullptr;
};

// The code of the language whose texts are the keys.
inline constexpr std::string_view kKeyLanguage = "zh-Hans";

// Builds a set from its list in list order. Every language of kTranslatedLanguages gets a table (empty
// when no row has a text for it), and Simplified Chinese one with the rows' own display texts only; a
// key repeated in the list keeps its first text.
TableSet makeTableSet(std::span<const StringRow> rows);

// Adds every (key, text) of every language of `incoming` to `into`, creating a language's table when
// `into` has none yet. A key `into` already has keeps its text: the first set merged wins.
void mergeFirstWins(TableSet& into, const TableSet& incoming);
