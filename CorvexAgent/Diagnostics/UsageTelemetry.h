#pragma once
// Daily usage counts as the sessions report them: launches, host milestones, session starts, ends
// and failed starts. Off (every call a no-op) unless a recorder is installed. Thread-safe.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

enum class UsageRole { host, viewer };
enum class HostUsageMilestone { authenticated, firstFrame, ended };

class UsageTelemetry {
public:
    static UsageTelemetry& shared();

    // `detail`: the logical session identifier for authenticated, the end reason's raw value for ended.
    void hostMilestone(HostUsageMilestone milestone, const std::string& detail = {});
    void begin(const std::string& instance, UsageRole role);
    void renew(const std::string& instance);
    void end(const std::string& instance);
    void failure(UsageRole role, const std::string& logicalID);

    using Recorder = std::function<void(const std::string& what, const std::string& detail)>;
    void setRecorder(Recorder recorder);

private:
    void record(const std::string& what, const std::string& detail);
    std::mutex lock_;
    Recorder recorder_;
};

// One session's usage record; owned by its session and used on the session's queue.
struct SessionUsage {
    UsageRole role = UsageRole::host;
    std::string instance;                 // random UUID text, made with the session
    std::optional<std::string> logicalID; // bound when the session authenticates
    bool active = false;
    double lastRenewal = 0;
    bool everUsable = false;

    // Reports activity at most once every 5 s of uptime unless forced.
    void renew(double now, bool force);
    // The first successfully sent key frame makes the session usable (counted once).
    void usable(const std::optional<std::string>& controlSessionID, double now);
};
