#pragma once
// The host's processor load between two samples of the kernel's tick counters, for the session's
// frame-rate loop. A value kept by the host session on its queue; the counters come from
// HostEnvironment::cpuTicks (the program reads /proc/stat).

#include <array>
#include <cstdint>
#include <optional>

struct HostCPUUsage {
    // user, system, idle, nice ticks summed over all processors, as 32-bit counters that may wrap.
    std::optional<std::array<uint32_t, 4>> previous;

    // The busy share of all processors since the previous sample; nothing for the first sample, for
    // a failed read (which also forgets the previous one) or when no tick passed.
    std::optional<double> sample(const std::optional<std::array<uint32_t, 4>>& current) {
        if (!current) {
            previous.reset();
            return std::nullopt;
        }
        std::optional<double> result;
        if (previous) {
            uint64_t deltas[4];
            uint64_t total = 0;
            for (int i = 0; i < 4; ++i) {
                deltas[i] = uint64_t(uint32_t((*current)[i] - (*previous)[i]));
                total += deltas[i];
            }
            if (total != 0) result = double(total - deltas[2]) / double(total);
        }
        previous = current;
        return result;
    }
};
