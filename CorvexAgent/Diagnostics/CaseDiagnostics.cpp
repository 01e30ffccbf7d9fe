#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"

#include "Platform/Core/AppInfo.h"

CaseDiagnostics& CaseDiagnostics::shared() {
    static CaseDiagnostics* instance = new CaseDiagnostics();
    return *instance;
}

bool CaseDiagnostics::isEnabled() const {
    std::lock_guard<std::mutex> lock(lock_);
    return bool(recorder_);
}

void CaseDiagnostics::event(std::string_view kind, int64_t a, int64_t b) {
    Recorder recorder;
    {
        std::lock_guard<std::mutex> lock(lock_);
        recorder = recorder_;
    }
    if (recorder) recorder(kind, a, b);
}

void CaseDiagnostics::incident(std::string_view trigger) {
    Recorder recorder;
    {
        std::lock_guard<std::mutex> lock(lock_);
        recorder = recorder_;
    }
    if (recorder) recorder(std::string("incident:") + std::string(trigger), 0, 0);
}

void CaseDiagnostics::recordPerformance(const PerformanceSample& sample) {
    Recorder recorder;
    {
        std::lock_guard<std::mutex> lock(lock_);
        recorder = recorder_;
    }
    if (recorder) recorder("performance", int64_t(sample.sentFPS), sample.targetFPS);
}

void CaseDiagnostics::setRecorder(Recorder recorder) {
    std::lock_guard<std::mutex> lock(lock_);
    recorder_ = std::move(recorder);
}
