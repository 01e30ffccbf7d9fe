#pragma once
// The host's view of the viewer's heartbeats: a plain value owned by the session, on its queue.
// Times are seconds of system uptime.

#include <optional>

struct HostHeartbeatWatchdog {
    enum class Check { alive, draining, expired };

    double lastHeartbeat = 0;
    double lastCheck = 0;
    std::optional<double> drainDeadline;

    void start(double now) {
        lastHeartbeat = lastCheck = now;
        drainDeadline.reset();
    }

    // A heartbeat arrived: the only thing that clears a drain.
    void beat(double now) {
        lastHeartbeat = now;
        drainDeadline.reset();
    }

    // With the physical outputs off, 4 s of silence ends the session outright. Otherwise more than
    // 10 s does, except that a check that itself had not run for 10 s or more (the machine slept, the
    // queue stalled) first grants 2 s for a heartbeat to arrive.
    Check check(double now, bool outputOff) {
        const double age = now - lastHeartbeat;
        const double previous = lastCheck;
        lastCheck = now;
        if (outputOff) return age >= 4 ? Check::expired : Check::alive;
        if (age <= 10) return Check::alive;
        if (drainDeadline) return now < *drainDeadline ? Check::alive : Check::expired;
        if (now - previous >= 10) {
            drainDeadline = now + 2;
            return Check::draining;
        }
        return Check::expired;
    }

    // Whether the viewer is still stale for a conditional close decided at `now`.
    bool isStale(double now, bool outputOff) const {
        const double age = now - lastHeartbeat;
        return outputOff ? age >= 4 : age > 10;
    }
};
