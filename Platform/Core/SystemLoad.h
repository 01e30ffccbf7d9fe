#pragma once
// The machine's processor ticks and thermal level, read from the kernel each time they are asked for
// (/proc/stat, /sys/class/thermal). Any thread; no state. The host session samples them once a second.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SystemLoad {

// The user, system, idle and nice ticks of the processors this program may run on (ProcessorSet), as
// 32-bit counters that wrap; nothing when the file cannot be read or parsed.
std::optional<std::array<uint32_t, 4>> cpuTicks();
// From the text of /proc/stat: the summary line when `processors` is empty, else the sum of those
// processors' lines (nothing when one of them is missing).
std::optional<std::array<uint32_t, 4>> parseCpuTicks(const std::string& procStat, const std::vector<int>& processors = {});

// 0 nominal, 1 fair, 2 serious, 3 critical: the hottest thermal zone measured against its own
// passive, hot and critical trip points (fixed 75/85/95 °C where a zone has none). 0 without zones.
int thermalState(const std::string& root = "/sys/class/thermal");

// The processor time this process has used, user and system, in seconds; nothing when unknown.
std::optional<double> processCPUSeconds();

}  // namespace SystemLoad
