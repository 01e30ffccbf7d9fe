#pragma once
// Decides from a host session's one-second health samples whether the session has a persistent
// performance problem worth a diagnostic report. A plain value with no clock or queue of its own:
// the host session keeps one per session on its queue, resets it whenever it drops or renews its
// performance baseline, and passes the answer of observe() to CaseDiagnostics::recordPerformance.
//
// Problem bits: 1 network latency, 2 send backlog, 4 slow encoding, 8 slow decoding on the viewer.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

struct ConnectionPerformanceMonitor {
    enum Signal : int { latency = 1, backlog = 2, slowEncode = 4, slowDecode = 8 };

    std::optional<double> lastObservation;
    double warmupStart = 0;
    // (time, problem bits) of the latest observations, at most 4.
    std::vector<std::pair<double, int>> recent;
    // Bits reported whose problem has not cleared yet.
    int reported = 0;
    std::optional<double> healthySince;

    // One observation at `at` seconds of the session's monotonic clock. Returns the newly reported
    // bits (1 to 15), or nothing.
    std::optional<int> observe(double at, std::optional<int64_t> rttMs, std::optional<int64_t> decodeFPS,
                               std::optional<int64_t> flushes, std::optional<double> encodeMs,
                               std::optional<double> activeSourceFPS, int targetFPS);
};
