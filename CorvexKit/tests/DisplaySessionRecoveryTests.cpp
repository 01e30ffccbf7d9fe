#include "CorvexKit/DisplaySessionRecovery.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using DisplaySessionRecovery::Decision;
using DisplaySessionRecovery::SkipReason;

DisplayLayoutRect L(int32_t x, int32_t y, bool main = false) { return {"30-41-7", x, y, 1512, 982, main}; }
DisplayLayoutRect E(int32_t x, int32_t y, bool main = false) { return {"40-50-9", x, y, 2560, 1440, main}; }

// Built-in L (main) with external E to its right; the session's 2560-wide virtual display was main
// at (0, 0) with L and E left of it.
DisplaySessionRecord example() {
    return DisplaySessionRecord{{L(0, 0, true), E(1512, 0)}, {L(-4072, 0), E(-2560, 0)}, false, 1, true};
}

const char* kExampleFile =
    R"({"applied":[{"height":982,"identity":"30-41-7","isMain":false,"width":1512,"x":-4072,"y":0},)"
    R"({"height":1440,"identity":"40-50-9","isMain":false,"width":2560,"x":-2560,"y":0}],)"
    R"("preConnect":[{"height":982,"identity":"30-41-7","isMain":true,"width":1512,"x":0,"y":0},)"
    R"({"height":1440,"identity":"40-50-9","isMain":false,"width":2560,"x":1512,"y":0}],)"
    R"("sessionInProgress":true,"userChangedMain":false,"version":1})";

TEST(DisplaySessionRecovery, FileCodingIsSortedCompactAndRoundTrips) {
    EXPECT_EQ(stringOf(DisplaySessionRecovery::encode(example())), kExampleFile);
    EXPECT_EQ(DisplaySessionRecovery::decode(bytesOf(kExampleFile)), example());
}

TEST(DisplaySessionRecovery, MalformedOrInvalidFilesDoNotDecode) {
    auto edited = [](const std::string& from, const std::string& to) {
        std::string text = kExampleFile;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case { const char* name; std::string text; };
    const Case cases[] = {
        {"not json", "{\"applied\":["},
        {"empty", ""},
        {"x beyond 32 bits", edited("\"x\":-4072", "\"x\":2147483648")},
        {"fractional x", edited("\"x\":-4072", "\"x\":1.5")},
        {"x as text", edited("\"x\":-4072", "\"x\":\"-4072\"")},
        {"null flag", edited("\"userChangedMain\":false", "\"userChangedMain\":null")},
        {"missing key", edited("\"isMain\":false,", "")},
        {"version 2", edited("\"version\":1", "\"version\":2")},
        {"not in progress", edited("\"sessionInProgress\":true", "\"sessionInProgress\":false")},
        {"empty applied", std::string(R"({"applied":[],"preConnect":[{"height":1,"identity":"a","isMain":true,)"
                                      R"("width":1,"x":0,"y":0}],"sessionInProgress":true,"userChangedMain":false,"version":1})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DisplaySessionRecovery::decode(bytesOf(c.text)));
    }
    // Unknown keys are ignored.
    EXPECT_TRUE(DisplaySessionRecovery::decode(bytesOf(edited("\"version\":1", "\"version\":1,\"extra\":[1]"))));
}

TEST(DisplaySessionRecovery, Decision) {
    auto withVersion = [](int64_t v) { DisplaySessionRecord r = example(); r.version = v; return r; };
    auto notInProgress = [] { DisplaySessionRecord r = example(); r.sessionInProgress = false; return r; };
    auto emptyApplied = [] { DisplaySessionRecord r = example(); r.applied.clear(); return r; };
    const DisplayLayoutRect third{"50-60-1", 5000, 0, 1920, 1080, false};

    struct Case {
        const char* name;
        std::optional<DisplaySessionRecord> record;
        DisplayArrangement current;
        Decision expected;
    };
    const Case cases[] = {
        {"already restored", example(), {L(0, 0, true), E(1512, 0)}, Decision::skip(SkipReason::alreadyRestored)},
        {"system made E main", example(), {L(-1512, 0), E(0, 0, true)}, Decision::restore({L(0, 0, true), E(1512, 0)})},
        {"still as the session left it", example(), {L(-4072, 0), E(-2560, 0, true)},
         Decision::restore({L(0, 0, true), E(1512, 0)})},
        {"only L", example(), {L(0, 0, true)}, Decision::skip(SkipReason::displaySetChanged)},
        {"third display", example(), {L(0, 0, true), E(1512, 0), third}, Decision::skip(SkipReason::displaySetChanged)},
        {"E below L", example(), {L(0, 0, true), E(0, 982)}, Decision::skip(SkipReason::arrangementChanged)},
        {"E 3 off", example(), {L(0, 0, true), E(1515, 0)}, Decision::skip(SkipReason::alreadyRestored)},
        {"E 5 off", example(), {L(0, 0, true), E(1517, 0)}, Decision::skip(SkipReason::arrangementChanged)},
        {"version 2", withVersion(2), {L(0, 0, true), E(1512, 0)}, Decision::skip(SkipReason::invalidRecord)},
        {"not in progress", notInProgress(), {L(0, 0, true), E(1512, 0)}, Decision::skip(SkipReason::invalidRecord)},
        {"empty applied", emptyApplied(), {L(0, 0, true), E(1512, 0)}, Decision::skip(SkipReason::invalidRecord)},
        {"no record", std::nullopt, {L(0, 0, true), E(1512, 0)}, Decision::skip(SkipReason::noRecord)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(DisplaySessionRecovery::decision(c.record, c.current, 4) == c.expected);
    }
}

}  // namespace
