#include "CorvexAgent/Localization/StringTable.h"

TableSet makeTableSet(std::span<const StringRow> rows) {
    TableSet set;
    for (std::size_t column = 0; column < kTranslatedLanguages.size(); ++column) {
        LanguageTable& table = set[std::string(kTranslatedLanguages[column])];
        table.reserve(rows.size());
        for (const StringRow& row : rows) {
            if (row.texts[column] != nullptr) table.try_emplace(row.key, row.texts[column]);
        }
    }
    LanguageTable& simplified = set[std::string(kKeyLanguage)];
    for (const StringRow& row : rows) {
        if (row.simplified != nullptr) simplified.try_emplace(row.key, row.simplified);
    }
    return set;
}

void mergeFirstWins(TableSet& into, const TableSet& incoming) {
    for (const auto& [language, entries] : incoming) {
        LanguageTable& target = into[language];
        for (const auto& [key, text] : entries) target.try_emplace(key, text);
    }
}
