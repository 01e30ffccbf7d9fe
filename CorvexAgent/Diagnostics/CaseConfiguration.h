#pragma once
// The build's diagnostics mode (which endpoint takes case reports and under which consent rule), the
// time-zone text written into reports and usage days, and the transfer limits every diagnostics and
// usage upload uses. Plain values and pure functions, any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

// One value of the build's information table as the build wrote it: a real Boolean, a number or a text.
// The type matters: only a Boolean true switches a mode on.
using BundleValue = std::variant<bool, int64_t, std::string>;

// The build's information table. main() holds what AppInfo compiled in: "OrvaneConnectionDiagnostics"
// and "OrvaneProductTelemetry" (Booleans) and "CFBundleVersion" (the build number as text).
struct BundleInfo {
    std::map<std::string, BundleValue> values;
    // The diagnostics base address (https, ending in "v2/"); none = uploads off.
    std::optional<std::string> diagnosticsBase;

    static const BundleInfo& main();
};

// A time zone as the reports name it: its identifier and its offset from GMT at a moment.
struct TimeZoneInfo {
    std::string identifier;
    // Seconds east of GMT at the given moment (seconds since 1970).
    std::function<int(double)> secondsFromGMT;

    // The zone of this process (TZ, else /etc/timezone, else /etc/localtime's target).
    static TimeZoneInfo current();
    // A zone with a fixed offset and any identifier (tests, custom zones).
    static TimeZoneInfo fixed(std::string identifier, int secondsFromGMT);
};

struct CaseConfiguration {
    // Endpoint of the case reports: base + "report" (connection mode) or base + "product-report".
    std::string url;
    // False in connection mode (opt-out), true in product mode (opt-in).
    bool requiresSharingPreference = false;

    // The mode of the given build: connection mode when "OrvaneConnectionDiagnostics" is a Boolean true,
    // else product mode when "OrvaneProductTelemetry" is, else none. None as well without a base address.
    static std::optional<CaseConfiguration> bundled(const BundleInfo& bundle);
    // True only for a real Boolean true: a text "YES" or the number 1 read false.
    static bool flag(const std::string& key, const BundleInfo& bundle);
    // The zone's identifier when the time-zone database knows it, "UTC" for UTC, else "UTC+HH:MM" /
    // "UTC-HH:MM" from its offset at `date` (seconds since 1970).
    static std::string timezoneID(const TimeZoneInfo& zone, double date);
    // Whether the time-zone database names this zone.
    static bool isKnownZone(const std::string& identifier);

    friend bool operator==(const CaseConfiguration&, const CaseConfiguration&) = default;
};

// User-default keys of the consent rules.
namespace DiagnosticsConsent {
// Connection mode: true stops every diagnostic. Nothing in the program writes it.
inline constexpr const char* stoppedKey = "orvane.connectionDiagnostics.v2.stopped";
// Product mode: true allows product reports and the daily usage upload (the Settings page's switch).
inline constexpr const char* shareKey = "orvane.shareProductAnalytics";
}  // namespace DiagnosticsConsent

// Transfer limits shared by the diagnostics and the usage uploads: no progress for 15 seconds or 25
// seconds in all ends a transfer. HttpClient refuses redirects and keeps no cookies, cache or credentials.
namespace DiagnosticTransport {
inline constexpr double requestTimeout = 15;
inline constexpr double resourceTimeout = 25;
}  // namespace DiagnosticTransport
