#include "CorvexAgent/Diagnostics/UsageTelemetry.h"

UsageTelemetry& UsageTelemetry::shared() {
    static UsageTelemetry* instance = new UsageTelemetry();
    return *instance;
}

void UsageTelemetry::record(const std::string& what, const std::string& detail) {
    Recorder recorder;
    {
        std::lock_guard<std::mutex> lock(lock_);
        recorder = recorder_;
    }
    if (recorder) recorder(what, detail);
}

void UsageTelemetry::hostMilestone(HostUsageMilestone milestone, const std::string& detail) {
    switch (milestone) {
    case HostUsageMilestone::authenticated: record("milestone.authenticated", detail); break;
    case HostUsageMilestone::firstFrame: record("milestone.firstFrame", detail); break;
    case HostUsageMilestone::ended: record("milestone.ended", detail); break;
    }
}

void UsageTelemetry::begin(const std::string& instance, UsageRole role) {
    record(role == UsageRole::host ? "begin.host" : "begin.viewer", instance);
}
void UsageTelemetry::renew(const std::string& instance) { record("renew", instance); }
void UsageTelemetry::end(const std::string& instance) { record("end", instance); }
void UsageTelemetry::failure(UsageRole role, const std::string& logicalID) {
    record(role == UsageRole::host ? "failure.host" : "failure.viewer", logicalID);
}

void UsageTelemetry::setRecorder(Recorder recorder) {
    std::lock_guard<std::mutex> lock(lock_);
    recorder_ = std::move(recorder);
}

void SessionUsage::renew(double now, bool force) {
    if (!active || !logicalID) return;
    if (!force && now - lastRenewal < 5) return;
    lastRenewal = now;
    UsageTelemetry::shared().renew(instance);
}

void SessionUsage::usable(const std::optional<std::string>& controlSessionID, double now) {
    if (everUsable) return;
    everUsable = true;
    logicalID = controlSessionID ? controlSessionID : std::optional<std::string>(instance);
    active = true;
    lastRenewal = now;
    UsageTelemetry::shared().begin(instance, role);
    // The first frame is a host milestone; a viewer's first picture only starts its usage period.
    if (role == UsageRole::host) UsageTelemetry::shared().hostMilestone(HostUsageMilestone::firstFrame);
}
