// Processor ticks from /proc/stat and the thermal level from the kernel's thermal zones.

#include "Platform/Core/SystemLoad.h"

#include "Platform/Core/ProcessorSet.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::optional<std::string> readTrimmed(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

std::optional<long long> readNumber(const std::filesystem::path& path) {
    auto text = readTrimmed(path);
    if (!text || text->empty()) return std::nullopt;
    try {
        size_t used = 0;
        const long long value = std::stoll(*text, &used);
        if (used != text->size()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// The level of one zone: its temperature against its trip points (millidegrees Celsius).
int zoneLevel(const std::filesystem::path& zone) {
    const auto temperature = readNumber(zone / "temp");
    if (!temperature) return 0;
    std::optional<long long> passive, hot, critical;
    for (int i = 0; i < 32; ++i) {
        const std::string prefix = "trip_point_" + std::to_string(i) + "_";
        const auto type = readTrimmed(zone / (prefix + "type"));
        if (!type) break;
        const auto value = readNumber(zone / (prefix + "temp"));
        if (!value || *value <= 0) continue;
        if (*type == "passive") passive = std::min(passive.value_or(*value), *value);
        else if (*type == "hot") hot = std::min(hot.value_or(*value), *value);
        else if (*type == "critical") critical = std::min(critical.value_or(*value), *value);
    }
    const long long criticalAt = critical ? *critical - 5000 : 95000;
    const long long seriousAt = hot ? *hot : (passive ? *passive : 85000);
    const long long fairAt = passive ? *passive - 10000 : 75000;
    if (*temperature >= criticalAt) return 3;
    if (*temperature >= seriousAt) return 2;
    if (*temperature >= fairAt) return 1;
    return 0;
}

}  // namespace

namespace SystemLoad {

std::optional<std::array<uint32_t, 4>> parseCpuTicks(const std::string& procStat, const std::vector<int>& processors) {
    std::istringstream lines(procStat);
    std::string line;
    unsigned long long sums[4] = {0, 0, 0, 0};  // user, system, idle, nice
    size_t found = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        if (label.rfind("cpu", 0) != 0) continue;
        if (processors.empty()) {
            if (label != "cpu") continue;
        } else {
            if (label.size() < 4) continue;
            char* end = nullptr;
            const long number = std::strtol(label.c_str() + 3, &end, 10);
            if (*end || std::find(processors.begin(), processors.end(), int(number)) == processors.end()) continue;
        }
        unsigned long long user = 0, nice = 0, system = 0, idle = 0;
        if (!(fields >> user >> nice >> system >> idle)) return std::nullopt;
        sums[0] += user;
        sums[1] += system;
        sums[2] += idle;
        sums[3] += nice;
        ++found;
        if (processors.empty()) break;
    }
    if (found == 0 || (!processors.empty() && found != processors.size())) return std::nullopt;
    return std::array<uint32_t, 4>{uint32_t(sums[0]), uint32_t(sums[1]), uint32_t(sums[2]), uint32_t(sums[3])};
}

std::optional<std::array<uint32_t, 4>> cpuTicks() {
    std::ifstream in("/proc/stat");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // Over the processors this program may use: on a host held to two of eight processors, those two
    // being busy is what slows its encoder.
    std::vector<int> processors = ProcessorSet::usable();
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0 && processors.size() >= size_t(online)) processors.clear();
    return parseCpuTicks(text.str(), processors);
}

std::optional<double> processCPUSeconds() {
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int thermalState(const std::string& root) {
    std::error_code error;
    int level = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        if (entry.path().filename().string().rfind("thermal_zone", 0) != 0) continue;
        level = std::max(level, zoneLevel(entry.path()));
    }
    return level;
}

}  // namespace SystemLoad
