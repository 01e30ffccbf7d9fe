#include "CorvexAgent/Localization/L10nFormat.h"

#include <gtest/gtest.h>

namespace {

TEST(L10nFormatTests, FillsPlaceholdersInOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
        std::string actual;
    };
    const Case cases[] = {
        {"integer", "Display %d", "Display 2", L10n::format("Display %d", {2})},
        {"all three kinds", "%d × %d · %@ · %.1f Mbps", "1920 × 1080 · HEVC · 12.3 Mbps",
         L10n::format("%d × %d · %@ · %.1f Mbps", {1920, 1080, "HEVC", 12.34})},
        {"translated text around the argument", "「%@」正在控制本机", "「Anna’s iPad」正在控制本机",
         L10n::format("「%@」正在控制本机", {"Anna’s iPad"})},
        {"negative and large integers", "%d/%d", "-5/9000000000", L10n::format("%d/%d", {-5, 9000000000LL})},
        {"one decimal rounds", "%.1f", "0.1", L10n::format("%.1f", {0.06})},
        {"no placeholder", "Connected", "Connected", L10n::format("Connected", {"ignored"})},
        {"escaped percent and foreign sequences", "100%% %s %x %", "100% %s %x %",
         L10n::format("100%% %s %x %", {"unused"})},
        {"missing argument keeps the placeholder", "(%d/%d)", "(1/%d)", L10n::format("(%d/%d)", {1})},
        {"kinds converted, never reinterpreted", "%d %@ %.1f", "abc 7 3.0", L10n::format("%d %@ %.1f", {"abc", 7, 3})},
        {"double for an integer truncates", "%d fps", "59 fps", L10n::format("%d fps", {59.9})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// Device names, file names and reasons come from the peer: whatever they contain is shown as it is and
// never consumes further arguments or writes memory.
TEST(L10nFormatTests, InsertsPeerTextVerbatim) {
    EXPECT_EQ(L10n::format("Allow “%@” to connect?", {"%@%n%s%d%%"}), "Allow “%@%n%s%d%%” to connect?");
    EXPECT_EQ(L10n::format("%@ → %@", {"%@", "b"}), "%@ → b");
    EXPECT_EQ(L10n::format("Receiving file: %@…", {std::string("a\0b", 3)}), std::string("Receiving file: a\0b…", 22));
}

}  // namespace
