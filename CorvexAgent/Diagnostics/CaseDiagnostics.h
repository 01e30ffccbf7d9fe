#pragma once
// Connection diagnostics as the host and viewer sessions feed them: events (a kind and two integers),
// incidents and performance samples. Callers test isEnabled() before gathering data only diagnostics
// need. With no diagnostics endpoint in the build (AppInfo), everything is off and every call is a
// no-op. Thread-safe; calls are fire-and-forget.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class CaseDiagnostics {
public:
    static CaseDiagnostics& shared();

    bool isEnabled() const;
    void event(std::string_view kind, int64_t a, int64_t b);
    void incident(std::string_view trigger);

    struct PerformanceSample {
        std::optional<double> rttMs;
        std::optional<double> decodeFPS;
        std::optional<int> flushes;
        std::optional<double> encodeMs;
        double activeSourceFPS = 0;
        double sentFPS = 0;
        int targetFPS = 0;
        std::optional<int> stallSignals;
        std::optional<double> systemCPUFraction;
        int fpsCeiling = 0;
    };
    void recordPerformance(const PerformanceSample& sample);

    // Observer of every accepted event/incident ("incident" as kind for incidents); tests and the
    // upload layer install one. Installing one enables diagnostics.
    using Recorder = std::function<void(std::string_view kind, int64_t a, int64_t b)>;
    void setRecorder(Recorder recorder);

private:
    mutable std::mutex lock_;
    Recorder recorder_;
};
