#include "CorvexAgent/Diagnostics/CaseConfiguration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {
const std::string kBase = "https://diagnostics.example/v2/";

BundleInfo bundle(std::optional<BundleValue> connection, std::optional<BundleValue> product, std::optional<std::string> base = kBase) {
    BundleInfo b;
    if (connection) b.values["OrvaneConnectionDiagnostics"] = *connection;
    if (product) b.values["OrvaneProductTelemetry"] = *product;
    b.diagnosticsBase = std::move(base);
    return b;
}
}  // namespace

TEST(CaseConfiguration, OnlyARealBooleanTrueSwitchesAMode) {
    struct Case {
        const char* name;
        BundleInfo bundle;
        std::optional<CaseConfiguration> expected;
    };
    const Case cases[] = {
        {"both switches", bundle(true, true), CaseConfiguration{kBase + "report", false}},
        {"connection only", bundle(true, std::nullopt), CaseConfiguration{kBase + "report", false}},
        {"product, connection false", bundle(false, true), CaseConfiguration{kBase + "product-report", true}},
        {"product, connection missing", bundle(std::nullopt, true), CaseConfiguration{kBase + "product-report", true}},
        {"connection as the text YES", bundle(std::string("YES"), std::nullopt), std::nullopt},
        {"connection as the number 1", bundle(int64_t(1), std::nullopt), std::nullopt},
        {"text YES falls through to product", bundle(std::string("YES"), true), CaseConfiguration{kBase + "product-report", true}},
        {"neither", bundle(std::nullopt, std::nullopt), std::nullopt},
        {"no base address keeps it off", bundle(true, true, std::nullopt), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CaseConfiguration::bundled(c.bundle), c.expected);
    }
}

TEST(CaseConfiguration, TimeZoneText) {
    struct Case {
        const char* name;
        TimeZoneInfo zone;
        std::string expected;
    };
    const Case cases[] = {
        {"known zone", TimeZoneInfo::fixed("Europe/Berlin", 3600), "Europe/Berlin"},
        {"link name", TimeZoneInfo::fixed("US/Eastern", -18000), "US/Eastern"},
        {"UTC", TimeZoneInfo::fixed("UTC", 0), "UTC"},
        {"custom +5:45", TimeZoneInfo::fixed("Custom/Nowhere", 5 * 3600 + 45 * 60), "UTC+05:45"},
        {"custom -3:30", TimeZoneInfo::fixed("Custom/Nowhere", -(3 * 3600 + 30 * 60)), "UTC-03:30"},
        {"custom -30 s", TimeZoneInfo::fixed("Custom/Nowhere", -30), "UTC+00:00"},
        {"custom -60 s", TimeZoneInfo::fixed("Custom/Nowhere", -60), "UTC-00:01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CaseConfiguration::timezoneID(c.zone, 1.8e9), c.expected);
    }
}

TEST(CaseConfiguration, CurrentZoneFollowsAChangedTZ) {
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    const double now = double(time(nullptr));
    // Zones the database does not know are named by their offset, which must be the zone's of now.
    const struct {
        const char* tz;
        int offset;
        const char* id;
    } zones[] = {{"XXX-3", 3 * 3600, "UTC+03:00"}, {"YYY+5", -5 * 3600, "UTC-05:00"}, {"ZZZ-5:30", 5 * 3600 + 1800, "UTC+05:30"}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        ::setenv("TZ", z.tz, 1);
        const TimeZoneInfo zone = TimeZoneInfo::current();
        EXPECT_EQ(zone.secondsFromGMT(now), z.offset);
        EXPECT_EQ(CaseConfiguration::timezoneID(zone, now), z.id);
    }
    if (previous) ::setenv("TZ", previous->c_str(), 1);
    else ::unsetenv("TZ");
    tzset();
}
