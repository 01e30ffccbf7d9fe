#include "DisplayOutputRecovery/OutputRecord.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace OutputTestSupport;

TEST(OutputRecord, ValidityRules) {
    struct Case {
        const char* name;
        std::function<void(OutputRecord&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"as recorded", [](OutputRecord&) {}, true},
        {"upper-case boot", [](OutputRecord& r) { r.boot = "5B1C7F0E-3A57-4C1B-9F7E-0D1A2B3C4D5E"; }, true},
        {"empty boot", [](OutputRecord& r) { r.boot = ""; }, false},
        {"boot not a UUID", [](OutputRecord& r) { r.boot = "5b1c7f0e3a574c1b9f7e0d1a2b3c4d5e"; }, false},
        {"virtual UUID not a UUID", [](OutputRecord& r) { r.virtualUUID = "display"; }, false},
        {"no targets", [](OutputRecord& r) { r.targets.clear(); }, false},
        {"128 targets",
         [](OutputRecord& r) {
             r.targets.clear();
             for (uint32_t i = 1; i <= 128; ++i) {
                 char uuid[37];
                 std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012u", i);
                 r.targets.push_back({i, uuid, {i == 1 ? 0.0 : double(i) * 100, 0}, std::nullopt});
             }
         },
         false},
        {"same id twice", [](OutputRecord& r) { r.targets[1].id = 1; }, false},
        {"UUIDs differing in case only",
         [](OutputRecord& r) { r.targets[1].uuid = "0C6B3F5E-0000-4000-8000-00000000000A"; }, false},
        {"no target at origin", [](OutputRecord& r) { r.targets[0].origin = {-1920, 0}; }, false},
        {"two targets at origin", [](OutputRecord& r) { r.targets[1].origin = {0, 0}; }, false},
        {"target id 0", [](OutputRecord& r) { r.targets[1].id = 0; }, false},
        {"upper-case target UUID", [](OutputRecord& r) { r.targets[1].uuid = "0C6B3F5E-0000-4000-8000-00000000000B"; },
         false},
        {"upper-case virtual UUID", [](OutputRecord& r) { r.virtualUUID = "0C6B3F5E-0000-4000-8000-0000000000FF"; },
         false},
        {"target is the virtual display", [](OutputRecord& r) { r.targets[1].uuid = kUUIDV; }, false},
        {"half a point", [](OutputRecord& r) { r.targets[1].origin = {1920.5, 0}; }, false},
        {"beyond 32 bits", [](OutputRecord& r) { r.targets[1].origin = {2147483648.0, 0}; }, false},
        {"lowest 32-bit origin", [](OutputRecord& r) { r.targets[1].origin = {-2147483648.0, 0}; }, true},
        {"not finite", [](OutputRecord& r) { r.targets[1].origin = {0, std::numeric_limits<double>::infinity()}; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputRecord record = recordForTwoScreens();
        c.change(record);
        EXPECT_EQ(record.isValid(), c.valid);
    }
}

TEST(OutputRecord, MadeOnlyForExactlyOursPlusTheNamedPhysicalDisplays) {
    const auto base = twoScreensAndOurs()->activeEntries();
    struct Case {
        const char* name;
        std::function<void(std::vector<DisplayEntry>&, OutputRequest&, std::string&)> change;
    };
    const Case refused[] = {
        {"an extra physical display",
         [](auto& active, auto&, auto&) {
             active.push_back(physical(3, "0c6b3f5e-0000-4000-8000-00000000000c", 3840, 1080));
         }},
        {"a named display missing", [](auto& active, auto&, auto&) { active.erase(active.begin() + 1); }},
        {"a named display mirrored", [](auto& active, auto&, auto&) { active[1].mirrored = true; }},
        {"a named display not physical", [](auto& active, auto&, auto&) { active[1].physical = false; }},
        {"the virtual display mirrored", [](auto& active, auto&, auto&) { active[2].mirrored = true; }},
        {"the virtual display not ours", [](auto& active, auto&, auto&) { active[2].orvane = false; }},
        {"no display at origin", [](auto&, auto& request, auto&) { request.original[kUUIDA] = {-1920, 0}; }},
        {"two displays at origin", [](auto&, auto& request, auto&) { request.original[kUUIDB] = {0, 0}; }},
        {"unknown virtual id", [](auto&, auto& request, auto&) { request.virtualID = 7; }},
        {"empty boot", [](auto&, auto&, auto& boot) { boot.clear(); }},
        {"empty layout", [](auto&, auto& request, auto&) { request.original.clear(); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto active = base;
        auto request = requestForTwoScreens();
        std::string boot = kBoot;
        c.change(active, request, boot);
        EXPECT_EQ(OutputRecord::make(request, active, boot), std::nullopt);
    }

    // Targets follow the display system's order, not the request's.
    auto active = base;
    std::swap(active[0], active[1]);
    const auto record = OutputRecord::make(requestForTwoScreens(), active, kBoot);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->targets.size(), 2u);
    EXPECT_EQ(record->targets[0].uuid, kUUIDB);
    EXPECT_EQ(record->targets[0].origin, (OutputPoint{1920, 0}));
    EXPECT_EQ(record->targets[1].uuid, kUUIDA);
    EXPECT_EQ(record->virtualUUID, kUUIDV);
}

TEST(OutputRecord, JSONRoundTripAndStrictDecoding) {
    OutputRecord record = recordForTwoScreens();
    record.targets[1].mode = OutputModeRecord{0x4a, 1920, 1080, 60.0, 1};
    const auto decoded = OutputRecord::fromJSON(record.toJSON());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, record);

    // A record without the optional "mode" and with unknown keys still reads.
    const auto plain = OutputRecord::fromJSON(
        R"({"extra":1,"targets":[{"id":1,"uuid":")" + kUUIDA + R"(","origin":[0,0]}],"virtualUUID":")" + kUUIDV +
        R"(","boot":")" + kBoot + R"("})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->targets[0].mode, std::nullopt);

    const char* broken[] = {
        R"({"virtualUUID":"x","targets":[]})",                                     // no boot
        R"({"boot":"x","virtualUUID":"x","targets":[{"id":1,"uuid":"u"}]})",       // no origin
        R"({"boot":"x","virtualUUID":"x","targets":[{"id":-1,"uuid":"u","origin":[0,0]}]})",
        R"({"boot":"x","virtualUUID":"x","targets":[{"id":4294967296,"uuid":"u","origin":[0,0]}]})",
        R"({"boot":"x","virtualUUID":"x","targets":[{"id":1.5,"uuid":"u","origin":[0,0]}]})",
        R"({"boot":"x","virtualUUID":"x","targets":[{"id":1,"uuid":"u","origin":[0]}]})",
        R"({"boot":"x","virtualUUID":"x","targets":[{"id":1,"uuid":"u","origin":["0","0"]}]})",
        R"({"boot":1,"virtualUUID":"x","targets":[]})",
        R"({"boot":"x","virtualUUID":"x","targets":{}})",
        R"([1,2])",
        "{\"boot\":\"x\"",
        R"({"boot":"x","virtualUUID":"x","targets":[]} trailing)",
    };
    for (const char* json : broken) {
        SCOPED_TRACE(json);
        const auto result = OutputRecord::fromJSON(json);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.fault().kind(), OutputFault::Case::decoding);
    }
}

TEST(OutputRequest, LowerCasesKeysAndTravelsAsStrictBase64) {
    const OutputRequest request(9, {{"0C6B3F5E-0000-4000-8000-00000000000A", {0, 0}}, {kUUIDB, {1920, 0}}});
    EXPECT_EQ(request.original.count(kUUIDA), 1u);

    const auto back = OutputRequest::fromArgument(request.toArgument());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->virtualID, 9u);
    EXPECT_EQ(back->original, request.original);

    const std::string good = request.toArgument();
    const std::string refused[] = {
        good.substr(0, good.size() - 1),            // padding cut
        good.substr(0, 20) + "\n" + good.substr(20),  // a line break
        good + "====",
        "!" + good.substr(1),
        "eyJ2aXJ0dWFsSUQiOjF9",                      // {"virtualID":1}: no "original"
        "",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        const auto result = OutputRequest::fromArgument(text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.fault().kind(), OutputFault::Case::unavailable);
    }
}
