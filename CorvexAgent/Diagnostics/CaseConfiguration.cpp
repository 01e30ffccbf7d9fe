#include "CorvexAgent/Diagnostics/CaseConfiguration.h"

#include "Platform/Core/AppInfo.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kZoneInfo = "/usr/share/zoneinfo/";

// The zone names of the time-zone database ("Z name ..." and "L target name" lines of its compact
// source), read once.
const std::set<std::string>& zones() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        std::ifstream in(std::string(kZoneInfo) + "tzdata.zi");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string tag, first, second;
            fields >> tag >> first;
            if (tag == "Z") out.insert(first);
            else if (tag == "L" && (fields >> second)) out.insert(second);
        }
        return out;
    }();
    return names;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string currentZoneName() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        if (name.rfind(kZoneInfo, 0) == 0) name = name.substr(std::string(kZoneInfo).size());
        return name;
    }
    {
        std::ifstream in("/etc/timezone");
        std::string name;
        if (std::getline(in, name) && !trimmed(name).empty()) return trimmed(name);
    }
    char target[512];
    const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) {
        const std::string path(target, size_t(n));
        const auto at = path.find("zoneinfo/");
        if (at != std::string::npos) return path.substr(at + 9);
    }
    return "UTC";
}

}  // namespace

const BundleInfo& BundleInfo::main() {
    static const BundleInfo info = [] {
        BundleInfo b;
        b.values["OrvaneConnectionDiagnostics"] = AppInfo::connectionDiagnostics();
        b.values["OrvaneProductTelemetry"] = AppInfo::productTelemetry();
        b.values["CFBundleVersion"] = AppInfo::build();
        b.diagnosticsBase = AppInfo::diagnosticsEndpoint();
        return b;
    }();
    return info;
}

TimeZoneInfo TimeZoneInfo::current() {
    TimeZoneInfo zone;
    zone.identifier = currentZoneName();
    zone.secondsFromGMT = [](double date) {
        // localtime_r reads TZ only the first time: tzset makes it see a zone changed since.
        static std::mutex lock;
        const std::lock_guard<std::mutex> hold(lock);
        tzset();
        const time_t t = time_t(date);
        struct tm local {};
        if (!localtime_r(&t, &local)) return 0;
        return int(local.tm_gmtoff);
    };
    return zone;
}

TimeZoneInfo TimeZoneInfo::fixed(std::string identifier, int secondsFromGMT) {
    return TimeZoneInfo{std::move(identifier), [secondsFromGMT](double) { return secondsFromGMT; }};
}

bool CaseConfiguration::flag(const std::string& key, const BundleInfo& bundle) {
    const auto it = bundle.values.find(key);
    if (it == bundle.values.end()) return false;
    const bool* value = std::get_if<bool>(&it->second);
    return value && *value;
}

std::optional<CaseConfiguration> CaseConfiguration::bundled(const BundleInfo& bundle) {
    if (!bundle.diagnosticsBase || bundle.diagnosticsBase->empty()) return std::nullopt;
    if (flag("OrvaneConnectionDiagnostics", bundle)) return CaseConfiguration{*bundle.diagnosticsBase + "report", false};
    if (flag("OrvaneProductTelemetry", bundle)) return CaseConfiguration{*bundle.diagnosticsBase + "product-report", true};
    return std::nullopt;
}

bool CaseConfiguration::isKnownZone(const std::string& identifier) { return zones().count(identifier) > 0; }

std::string CaseConfiguration::timezoneID(const TimeZoneInfo& zone, double date) {
    if (isKnownZone(zone.identifier)) return zone.identifier;
    if (zone.identifier == "UTC") return "UTC";
    const int offset = zone.secondsFromGMT ? zone.secondsFromGMT(date) : 0;
    const char* sign = offset < -59 ? "-" : "+";
    const int minutes = std::abs(offset) / 60;
    char text[32];
    std::snprintf(text, sizeof text, "UTC%s%02d:%02d", sign, minutes / 60, minutes % 60);
    return text;
}
