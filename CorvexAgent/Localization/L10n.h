#pragma once
// The string catalogue: every user-visible text goes through L10n::t. A key is the text itself in
// Simplified Chinese (the source language) unless its row gives that language a display text of its
// own; the lookup answers it in the current interface language, falling back to English and then to
// the key.
//
// Stateless apart from the tables, which are built once on first use and never change, and the
// sources installed with setSources: every function is safe on any queue. The interface language is
// resolved afresh on every lookup (one settings read, one walk of the preferred languages), so a change
// of the user's choice takes effect on the next lookup without a restart.

#include "CorvexAgent/Localization/L10nFormat.h"
#include "CorvexAgent/Localization/StringTable.h"

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class UserDefaults;

namespace L10n {

struct Language {
    std::string_view code;
    std::string_view name;  // in the language itself, as the language picker shows it
};

// The interface languages in the picker's order; the system-language detection walks them too.
inline constexpr std::array<Language, 8> supported = {{
    {"zh-Hans", "简体中文"},
    {"zh-Hant", "繁體中文"},
    {"en", "English"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"es", "Español"},
}};

// The user default that holds the user's choice: "auto" or a code of `supported`.
inline constexpr std::string_view kLanguageOverrideKey = "app.languageOverride";
inline constexpr std::string_view kAuto = "auto";

// Where the language choice and the preferred languages are read from. The program keeps the
// defaults; tests install a temporary settings file and a fake environment.
struct Sources {
    UserDefaults* defaults = nullptr;  // nullptr: UserDefaults::standard()
    // Looks up an environment variable; empty: the process environment.
    std::function<std::optional<std::string>(const std::string& name)> environment;
};
void setSources(Sources sources);

// The stored choice: "auto" when unset, a stored "zh" read as "zh-Hans", anything else as stored
// (unchecked: an unsupported code makes every lookup fall back to English).
std::string override();
// The current interface language code.
std::string lang();
// The text of `key` in the current language.
std::string t(std::string_view key);
// The text of `key` in the current language with its placeholders filled (see L10nFormat.h).
std::string t(std::string_view key, std::initializer_list<FormatArg> args);
// The text of `key` in `language`, with the same fallbacks as t.
std::string text(std::string_view key, std::string_view language);
// Whether `text` is what `key` reads in some language of the catalogue, the key itself included: a
// text a peer wrote ready-made in its own language.
bool isTextOf(std::string_view text, std::string_view key);
// The number in `text` where it is what `key`, a key with one "%d", reads in some language with a
// number from 1 to 9999 in its place: "Display 3" or "Écran 3" for "显示器 %d" give 3.
std::optional<int64_t> numberInTextOf(std::string_view text, std::string_view key);

// The preferred languages from a Linux environment: the entries of $LANGUAGE (a colon list), then the
// locale that governs messages (the first set one of LC_ALL, LC_MESSAGES, LANG), each in the form
// "zh-TW" ("zh_TW.UTF-8" -> "zh-TW"); "C" and "POSIX" state no preference and are left out.
std::vector<std::string> preferredLanguages(
    const std::function<std::optional<std::string>(const std::string& name)>& environment);
// The normalised override for a stored value (nothing stored -> "auto").
std::string normalizedOverride(const std::optional<std::string>& stored);
// The interface language for an override and a list of preferred languages.
std::string resolveLanguage(std::string_view overrideCode, const std::vector<std::string>& preferred);

// The host-side table set: status lines, approval and transfer texts, menu-bar and permission texts,
// display names.
const TableSet& tables();
std::span<const StringRow> rows();

// Every language's table, merged from the four sets (first text of a key wins); the Simplified-Chinese
// table holds only the keys whose display text differs from the key. Built once on the first lookup.
// The viewer reads it to recognise a reason a host sent ready-made in any language.
const TableSet& catalog();

}  // namespace L10n
