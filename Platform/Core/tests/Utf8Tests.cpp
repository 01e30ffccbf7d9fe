#include "Platform/Core/Utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

// The edges of each sequence length, next to the nearest bytes that must be refused: the record store,
// TXT values and the clipboard all rely on overlongs, surrogates, values past U+10FFFF and cut-off
// sequences being refused, and on NUL (valid UTF-8) passing.
TEST(Utf8, AcceptsExactlyWellFormedText) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "ascii", true},
        {"NUL inside", "a\0b"s, true},
        {"mixed scripts", "日本語 ✓ 😀", true},
        {"U+0080", "\xC2\x80", true},
        {"U+07FF", "\xDF\xBF", true},
        {"U+0800", "\xE0\xA0\x80", true},
        {"U+D7FF", "\xED\x9F\xBF", true},
        {"U+E000", "\xEE\x80\x80", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"U+10000", "\xF0\x90\x80\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},

        {"overlong NUL", "\xC0\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong U+007F", "\xC1\xBF", false},
        {"overlong U+07FF", "\xE0\x9F\xBF", false},
        {"overlong U+FFFF", "\xF0\x8F\xBF\xBF", false},
        {"surrogate D800", "\xED\xA0\x80", false},
        {"surrogate DFFF", "\xED\xBF\xBF", false},
        {"U+110000", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"stray continuation", "a\x80", false},
        {"broken continuation", "\xC3\x28", false},
        {"third byte not a continuation", "\xE2\x82\x28", false},
        {"cut off at the end (2 of 3)", "ok\xE2\x82", false},
        {"cut off at the end (3 of 4)", "\xF0\x9F\x98", false},
        {"lone lead at the end", "ok\xC3", false},
        {"cut off before ASCII", "\xE2\x82" "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8::isValid(c.text), c.valid);
        EXPECT_EQ(Utf8::isValid(bytesOf(c.text)), c.valid);
    }
}

// A writer that steps through text one sequence at a time gets each sequence's length, and 0 where the
// bytes start none, including past the end.
TEST(Utf8, SequenceLengthSteps) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80";
    EXPECT_EQ(Utf8::sequenceLength(text, 0), 1u);
    EXPECT_EQ(Utf8::sequenceLength(text, 1), 2u);
    EXPECT_EQ(Utf8::sequenceLength(text, 3), 3u);
    EXPECT_EQ(Utf8::sequenceLength(text, 6), 4u);
    EXPECT_EQ(Utf8::sequenceLength(text, 10), 0u);  // a stray continuation byte
    EXPECT_EQ(Utf8::sequenceLength(text, 2), 0u);   // the middle of a sequence
    EXPECT_EQ(Utf8::sequenceLength(text, 11), 0u);
    EXPECT_EQ(Utf8::sequenceLength(std::string_view(text).substr(0, 9), 6), 0u);  // cut off
}

// A cut never splits a character: it gives back the bytes of the one it would split.
TEST(Utf8, PrefixEndsOnACharacterBoundary) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"short enough", "abc", 3, "abc"},
        {"ASCII", "abcdef", 4, "abcd"},
        {"limit before a two-byte character's second byte", "ab\xC3\xA9", 3, "ab"},
        {"limit inside a four-byte character", "a" + emoji + "b", 4, "a"},
        {"limit just after it", "a" + emoji + "b", 5, "a" + emoji},
        {"not UTF-8: cut at the limit", "a\x80\x80\x80\x80\x80", 5, "a\x80\x80\x80\x80"},
        {"nothing", "\xC3\xA9", 1, ""},
        {"a peer's long name", std::string(300, 'x'), Utf8::maxPeerNameBytes, std::string(255, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8::prefix(c.text, c.limit), c.expected);
    }
}
