#include "CorvexAgent/UI/PairingCodeInput.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace PairingCodeInput {

namespace {

// The grapheme clusters of `text`, each as UTF-16 text.
std::vector<icu::UnicodeString> characters(std::string_view text) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    std::vector<icu::UnicodeString> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data every code point counts as one character.
        for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.emplace_back(u, i, u.moveIndex32(i, 1) - i);
        return out;
    }
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.emplace_back(u, start, end - start);
    return out;
}

bool isDigit(const icu::UnicodeString& character) {
    return character.length() > 0 && u_charType(character.char32At(0)) == U_DECIMAL_DIGIT_NUMBER;
}

std::string utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string filter(std::string_view typed) {
    icu::UnicodeString kept;
    int count = 0;
    for (const auto& c : characters(typed)) {
        if (count == length) break;
        if (!isDigit(c)) continue;
        kept += c;
        ++count;
    }
    return utf8(kept);
}

int characterCount(std::string_view text) { return int(characters(text).size()); }

bool isComplete(std::string_view code) { return characterCount(code) == length; }

std::string ascii(std::string_view code) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(code.data(), int32_t(code.size())));
    icu::UnicodeString out;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        const UChar32 c = u.char32At(i);
        const int32_t value = u_charType(c) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(c) : -1;
        if (value >= 0 && value <= 9)
            out.append(UChar32('0' + value));
        else
            out.append(c);
    }
    return utf8(out);
}

std::string spaced(std::string_view code, std::string_view gap) {
    const auto chars = characters(code);
    if (chars.size() != size_t(length)) return std::string(code);
    icu::UnicodeString first, last;
    for (int i = 0; i < 3; ++i) first += chars[size_t(i)];
    for (int i = 3; i < 6; ++i) last += chars[size_t(i)];
    return utf8(first) + std::string(gap) + utf8(last);
}

}  // namespace PairingCodeInput
