#include "CorvexAgent/Diagnostics/ConnectionPerformanceMonitor.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kTooSoon = 0.6;        // a second tick arriving early is not a new observation
constexpr double kGap = 2.5;            // a longer silence starts a new run
constexpr double kWarmup = 2;           // the first samples of a run are not judged
constexpr double kWindow = 4.5;         // persistence is judged over the last few seconds...
constexpr size_t kRecent = 4;           // ...and at most this many observations
constexpr size_t kHits = 3;             // a problem in this many of them
constexpr double kMinimumSpan = 1.5;    // spanning at least this long
constexpr double kHealthyToClear = 4;   // a reported problem clears after this long healthy
}  // namespace

std::optional<int> ConnectionPerformanceMonitor::observe(double at, std::optional<int64_t> rttMs,
                                                         std::optional<int64_t> decodeFPS, std::optional<int64_t> flushes,
                                                         std::optional<double> encodeMs,
                                                         std::optional<double> activeSourceFPS, int targetFPS) {
    if (!std::isfinite(at)) return std::nullopt;
    if (lastObservation && at - *lastObservation < kTooSoon) return std::nullopt;
    if (!lastObservation || at - *lastObservation > kGap) {
        warmupStart = at;
        recent.clear();
        healthySince.reset();
    }
    lastObservation = at;
    if (at - warmupStart < kWarmup) return std::nullopt;

    int measured = 0, problems = 0;
    if (rttMs && *rttMs > 0) {
        measured |= latency;
        if (*rttMs >= 180) problems |= latency;
    }
    if (flushes && *flushes >= 0) {
        measured |= backlog;
        if (*flushes > 0) problems |= backlog;
    }
    if (encodeMs && std::isfinite(*encodeMs) && *encodeMs > 0 && targetFPS > 0) {
        measured |= slowEncode;
        if (*encodeMs >= std::max(2000.0 / targetFPS, 35.0)) problems |= slowEncode;
    }
    if (activeSourceFPS && std::isfinite(*activeSourceFPS) && *activeSourceFPS >= 0 && decodeFPS && *decodeFPS >= 0 &&
        targetFPS > 0) {
        measured |= slowDecode;
        const double expected = std::min(double(targetFPS), *activeSourceFPS);
        if (expected >= 12 && expected * 0.5 >= double(*decodeFPS)) problems |= slowDecode;
    }

    if (reported != 0) {
        if (problems == 0 && (reported & measured) == reported) {
            if (!healthySince) healthySince = at;
            if (at - *healthySince >= kHealthyToClear) {
                reported = 0;
                healthySince.reset();
            }
        } else {
            healthySince.reset();
        }
        return std::nullopt;
    }

    recent.erase(std::remove_if(recent.begin(), recent.end(), [at](const auto& e) { return at - e.first > kWindow; }),
                 recent.end());
    if (recent.size() >= kRecent) recent.erase(recent.begin());
    recent.emplace_back(at, problems);

    int result = 0;
    for (int bit : {int(latency), int(backlog), int(slowEncode), int(slowDecode)}) {
        if (!(problems & bit)) continue;
        size_t hits = 0;
        std::optional<double> first;
        for (const auto& [time, bits] : recent) {
            if (!(bits & bit)) continue;
            if (!first) first = time;
            ++hits;
        }
        if (hits >= kHits && at - *first >= kMinimumSpan) {
            result |= bit;
            reported |= bit;
        }
    }
    if (result == 0) return std::nullopt;
    recent.clear();
    return result;
}
