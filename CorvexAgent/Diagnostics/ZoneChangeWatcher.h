#pragma once
// Tells its owner when the system time zone changes: watches the folder that holds the zone link
// ("/etc/localtime", replaced by timedatectl and the desktop's date settings) and calls the handler
// on its own thread after any change of the watched names. The usage service turns a call into an
// immediate checkpoint, so the seconds before the change stay with the old zone's day record.
//
// Owned by whoever started it (UsageTelemetry's zone observer); destroying it stops the thread and
// waits for it, after which the handler is never called again.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ZoneChangeWatcher {
public:
    // Nothing when the folder cannot be watched (the 30-second checkpoint still catches a change).
    static std::unique_ptr<ZoneChangeWatcher> start(std::function<void()> handler, std::string folder = "/etc",
                                                    std::vector<std::string> names = {"localtime", "timezone"});
    ~ZoneChangeWatcher();
    ZoneChangeWatcher(const ZoneChangeWatcher&) = delete;
    ZoneChangeWatcher& operator=(const ZoneChangeWatcher&) = delete;

    struct Impl;

private:
    explicit ZoneChangeWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
