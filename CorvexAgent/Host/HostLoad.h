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

// This process's share of the processors it may use between two samples of its own processor time.
struct ProcessCPUUsage {
    std::optional<std::pair<double, double>> previous;  // (uptime, processor seconds)

    // Nothing for the first sample, a failed read (which forgets the previous one) or a span outside
    // 0.5 to 5 seconds.
    std::optional<double> sample(double now, std::optional<double> cpuSeconds, int processors) {
        if (!cpuSeconds || processors < 1) {
            previous.reset();
            return std::nullopt;
        }
        std::optional<double> result;
        if (previous) {
            const double span = now - previous->first;
            if (span >= 0.5 && span <= 5 && *cpuSeconds >= previous->second) {
                result = (*cpuSeconds - previous->second) / (span * processors);
            }
        }
        previous = std::make_pair(now, *cpuSeconds);
        return result;
    }
};
