#include "CorvexAgent/Localization/L10n.h"

#include "CorvexAgent/Localization/HostStrings.h"
#include "CorvexAgent/Localization/L10nViewer.h"
#include "CorvexAgent/Localization/PanelStrings.h"
#include "Platform/Core/UserDefaults.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

namespace L10n {

namespace {

std::mutex sourcesLock;
std::shared_ptr<const Sources> installedSources;

std::shared_ptr<const Sources> currentSources() {
    std::lock_guard<std::mutex> lock(sourcesLock);
    return installedSources;
}

std::optional<std::string> processEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> storedOverride(const Sources* sources) {
    UserDefaults& defaults = sources != nullptr && sources->defaults != nullptr ? *sources->defaults
                                                                               : UserDefaults::standard();
    return defaults.string(std::string(kLanguageOverrideKey));
}

// "zh_TW.UTF-8" -> "zh-TW", "sr_RS@latin" -> "sr-RS"; "C", "POSIX" and "" -> nothing.
std::optional<std::string> normalizedLocale(std::string_view locale) {
    const std::size_t cut = locale.find_first_of(".@");
    if (cut != std::string_view::npos) locale = locale.substr(0, cut);
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    std::string tag(locale);
    for (char& c : tag) {
        if (c == '_') c = '-';
    }
    return tag;
}

const LanguageTable* tableFor(const TableSet& set, std::string_view language) {
    const auto it = set.find(language);
    return it == set.end() ? nullptr : &it->second;
}

}  // namespace

void setSources(Sources sources) {
    auto installed = std::make_shared<const Sources>(std::move(sources));
    std::lock_guard<std::mutex> lock(sourcesLock);
    installedSources = std::move(installed);
}

std::vector<std::string> preferredLanguages(
    const std::function<std::optional<std::string>(const std::string& name)>& environment) {
    std::vector<std::string> languages;
    if (const auto list = environment("LANGUAGE")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            if (auto tag = normalizedLocale(rest.substr(0, colon))) languages.push_back(std::move(*tag));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Only the locale that governs messages counts: LC_ALL overrides LC_MESSAGES, which overrides LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = environment(name);
        if (!value || value->empty()) continue;
        if (auto tag = normalizedLocale(*value)) languages.push_back(std::move(*tag));
        break;
    }
    return languages;
}

std::string normalizedOverride(const std::optional<std::string>& stored) {
    if (!stored) return std::string(kAuto);
    if (*stored == "zh") return "zh-Hans";
    return *stored;
}

std::string resolveLanguage(std::string_view overrideCode, const std::vector<std::string>& preferred) {
    if (overrideCode != kAuto) return std::string(overrideCode);
    for (const std::string& entry : preferred) {
        if (entry.starts_with("zh")) {
            // A Chinese entry decides between the two scripts and ends the walk either way.
            const bool traditional = entry.find("Hant") != std::string::npos || entry.starts_with("zh-TW") ||
                                     entry.starts_with("zh-HK") || entry.starts_with("zh-MO");
            return traditional ? "zh-Hant" : "zh-Hans";
        }
        for (const Language& language : supported) {
            if (language.code.size() == 2 && entry.starts_with(language.code)) return std::string(language.code);
        }
    }
    return "en";
}

std::string override() { return normalizedOverride(storedOverride(currentSources().get())); }

std::string lang() {
    const auto sources = currentSources();
    const std::string choice = normalizedOverride(storedOverride(sources.get()));
    if (choice != kAuto) return choice;
    const auto& environment =
        sources != nullptr && sources->environment ? sources->environment : processEnvironment;
    return resolveLanguage(choice, preferredLanguages(environment));
}

std::string text(std::string_view key, std::string_view language) {
    const TableSet& all = catalog();
    // Simplified Chinese is the key itself unless the row gives a display text of its own; it never
    // falls back to English.
    if (language == kKeyLanguage) {
        if (const LanguageTable* own = tableFor(all, kKeyLanguage)) {
            if (const auto it = own->find(key); it != own->end()) return it->second;
        }
        return std::string(key);
    }
    for (std::string_view code : {language, std::string_view("en")}) {
        if (const LanguageTable* table = tableFor(all, code)) {
            const auto it = table->find(key);
            if (it != table->end()) return it->second;
        }
    }
    return std::string(key);
}

std::string t(std::string_view key) { return text(key, lang()); }

namespace {

// Calls `visit` with `key` and each of its texts in the catalogue until it answers true.
bool anyTextOf(std::string_view key, const std::function<bool(std::string_view)>& visit) {
    if (visit(key)) return true;
    for (const auto& [language, table] : catalog()) {
        (void)language;
        if (const auto it = table.find(key); it != table.end() && visit(it->second)) return true;
    }
    return false;
}

}  // namespace

bool isTextOf(std::string_view text, std::string_view key) {
    return anyTextOf(key, [text](std::string_view candidate) { return candidate == text; });
}

std::optional<int64_t> numberInTextOf(std::string_view text, std::string_view key) {
    constexpr std::string_view placeholder = "%d";
    constexpr size_t maxDigits = 4;
    std::optional<int64_t> number;
    anyTextOf(key, [&](std::string_view pattern) {
        const size_t at = pattern.find(placeholder);
        if (at == std::string_view::npos) return false;
        const std::string_view before = pattern.substr(0, at), after = pattern.substr(at + placeholder.size());
        if (text.size() <= before.size() + after.size() || !text.starts_with(before) || !text.ends_with(after)) {
            return false;
        }
        const std::string_view digits = text.substr(before.size(), text.size() - before.size() - after.size());
        if (digits.size() > maxDigits || digits.front() == '0') return false;
        int64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        number = value;
        return true;
    });
    return number;
}

std::string t(std::string_view key, std::initializer_list<FormatArg> args) { return format(t(key), args); }

const TableSet& catalog() {
    static const TableSet merged = [] {
        TableSet result = tables();
        for (const TableSet* incoming : {&L10nViewer::tables(), &HostStrings::tables(), &PanelStrings::tables()}) {
            mergeFirstWins(result, *incoming);
        }
        return result;
    }();
    return merged;
}

}  // namespace L10n
