#pragma once
// The machine's processor ticks and thermal level, read from the kernel each time they are asked for
// (/proc/stat, /sys/class/thermal). Any thread; no state. The host session samples them once a second.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace SystemLoad {

// The user, system, idle and nice ticks of all processors (the first "cpu" line of /proc/stat), as
// 32-bit counters that wrap; nothing when the file cannot be read or parsed.
std::optional<std::array<uint32_t, 4>> cpuTicks();
std::optional<std::array<uint32_t, 4>> parseCpuTicks(const std::string& procStat);

// 0 nominal, 1 fair, 2 serious, 3 critical: the hottest thermal zone measured against its own
// passive, hot and critical trip points (fixed 75/85/95 °C where a zone has none). 0 without zones.
int thermalState(const std::string& root = "/sys/class/thermal");

}  // namespace SystemLoad
