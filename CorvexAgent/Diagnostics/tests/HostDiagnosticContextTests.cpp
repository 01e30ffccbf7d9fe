#include "CorvexAgent/Diagnostics/HostDiagnosticContext.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

using Context = HostDiagnosticContext;

TEST(HostDiagnosticContext, ModelIdentifiers) {
    struct Case {
        const char* identifier;
        std::pair<int, int> expected;
    };
    const Case cases[] = {
        {"MacBookPro18,3", {2, 18003}}, {"Mac14,2", {1, 14002}},       {"iMacPro1,1", {7, 1001}},
        {"VirtualMac2,1", {10, 2001}},  {"MacBookPro18,03", {0, -1}},  {"Mac0,1", {0, -1}},
        {"Mac1000,1", {0, -1}},         {"Mac14", {0, -1}},            {"Mac14,2,1", {0, -1}},
        {"ThinkPad1,1", {0, -1}},       {"Mac+1,1", {0, -1}},          {"", {0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(Context::Hardware::model(c.identifier), c.expected);
    }
    EXPECT_EQ(Context::Hardware::ramFromBytes(8ull << 30), 8);
    EXPECT_EQ(Context::Hardware::ramFromBytes(0), -1);
    EXPECT_EQ(Context::Hardware::patchFromRelease("6.1.0-18-amd64"), 0);
    EXPECT_EQ(Context::Hardware::patchFromRelease("5.15.148"), 148);
    EXPECT_EQ(Context::Hardware::patchFromRelease("6.1"), -1);
}

TEST(HostDiagnosticContext, DisplayCensus) {
    Context::CensusDisplay own, streamed, adapter, external, unmarked, builtIn, mirroredBuiltIn, mirroredExternal;
    own.own = true;
    streamed.streamed = true;
    adapter.virtualHint = true;
    adapter.virtualDevice = false;
    external.physicalHint = true;
    external.virtualDevice = false;
    unmarked.virtualDevice = false;
    builtIn.builtIn = true;
    mirroredBuiltIn = builtIn;
    mirroredBuiltIn.mirrored = true;
    mirroredExternal = external;
    mirroredExternal.mirrored = true;
    EXPECT_EQ(Context::classify(own), Context::DisplayKind::orvane);
    EXPECT_EQ(Context::classify(streamed), Context::DisplayKind::virtual_);
    EXPECT_EQ(Context::classify(adapter), Context::DisplayKind::unknown);
    EXPECT_EQ(Context::classify(external), Context::DisplayKind::external);
    EXPECT_EQ(Context::classify(unmarked), Context::DisplayKind::unknown);

    const auto counts = Context::census(std::vector<Context::CensusDisplay>{own, mirroredBuiltIn, mirroredExternal});
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (Context::Displays{1, 1, 1, 1, 0, 2}));
    EXPECT_FALSE(Context::census(std::nullopt));
    EXPECT_FALSE(Context::census(std::vector<Context::CensusDisplay>(129)));
}

namespace {
struct Readers {
    std::optional<Context::Displays> displays;
    int reads = 0;
    int thermal = 0;

    Context::Readers make() {
        Context::Readers r;
        r.displays = [this] {
            ++reads;
            return displays;
        };
        r.hardware = [] { return Context::Hardware{2, 18003, 2, 8, 16, 3}; };
        r.thermal = [this] { return thermal; };
        return r;
    }
};
}  // namespace

TEST(HostDiagnosticContext, SessionStartKeepsThePhysicalCensusFromBeforeOurVirtualDisplay) {
    ManualLoop loop;
    Readers readers;
    readers.displays = Context::Displays{1, 1, 0, 0, 0, 0};
    Context context(loop.makeQueue("app.orvane.host-diagnostic-context"), readers.make());
    loop.runReady();
    readers.displays = Context::Displays{0, 0, 1, 1, 0, 0};
    context.beginSession();
    loop.runReady();
    readers.thermal = 7;
    const auto events = context.reportEvents();
    const std::vector<std::tuple<std::string, int64_t, int64_t>> expected = {
        {"hostModel", 2, 18003}, {"hostCPU", 2, 8},          {"hostMemory", 16, 3},    {"hostThermal", -1, 0},
        {"displaysPhysical", 0, 0}, {"displaysVirtual", 1, 1}, {"displaysOther", 0, 0}, {"initialPhysical", 1, 1}};
    EXPECT_EQ(events, expected);
}

TEST(HostDiagnosticContext, RefreshesCoalesceAndAReportReusesAFreshCensus) {
    ManualLoop loop;
    Readers readers;
    Context context(loop.makeQueue("app.orvane.host-diagnostic-context"), readers.make());
    loop.runReady();
    EXPECT_EQ(readers.reads, 1);
    context.refreshDisplays();
    context.refreshDisplays();
    loop.runReady();
    EXPECT_EQ(readers.reads, 2);
    // No census (reader failed): the display entries read −1 and a report asks again.
    auto events = context.reportEvents();
    EXPECT_EQ(readers.reads, 3);
    EXPECT_EQ(events[4], std::make_tuple(std::string("displaysPhysical"), int64_t(-1), int64_t(-1)));
    EXPECT_EQ(events[7], std::make_tuple(std::string("initialPhysical"), int64_t(-1), int64_t(-1)));

    readers.displays = Context::Displays{1, 0, 0, 0, 0, 0};
    context.refreshDisplays();
    loop.runReady();
    EXPECT_EQ(readers.reads, 4);
    loop.advance(1);
    (void)context.reportEvents();
    EXPECT_EQ(readers.reads, 4);
    loop.advance(2);
    (void)context.reportEvents();
    EXPECT_EQ(readers.reads, 5);
}
