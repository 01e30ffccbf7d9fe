#pragma once
// The rules for a typed pairing code (the pairing-code dialog and the address form): the field keeps
// only digits, at most six, and a code is complete at exactly six. Digits of any script count and are
// shown as typed (a full-width "１" stays "１"), but what goes to the connection is always the ASCII
// form, because the host's code is ASCII and the pairing key is derived from the code's bytes.
// Characters that are numbers without being digits (Han numerals, superscripts, fractions, Roman
// numerals) are dropped: no host code can contain them. Pure functions, any thread.

#include <string>
#include <string_view>

namespace PairingCodeInput {

inline constexpr int length = 6;

// `typed` (UTF-8) reduced to its digit characters in order, cut to the first six.
std::string filter(std::string_view typed);
// The number of characters (grapheme clusters) of `text`.
int characterCount(std::string_view text);
// Exactly six characters.
bool isComplete(std::string_view code);
// Every decimal digit of `code` as its ASCII digit; other characters unchanged.
std::string ascii(std::string_view code);
// The display form: a code of exactly six characters as its first three, `gap`, its last three; any
// other code unchanged.
std::string spaced(std::string_view code, std::string_view gap);

}  // namespace PairingCodeInput
