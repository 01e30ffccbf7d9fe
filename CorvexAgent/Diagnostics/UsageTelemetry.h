#pragma once
// The daily usage counts of this computer for the opt-in product analytics. UsageTelemetry keeps the
// usage ledger, stores it in "Orvane/Usage/daily.json" under the data folder (0600, folder 0700),
// checkpoints it every 30 seconds and when the system time zone changes, and uploads each changed
// day to the diagnostics endpoint's "usage" address until the endpoint has accepted it.
//
// It works only while `enabled` holds (product telemetry build and the user's consent) and counts
// from its start step: the application start-up calls launched(), the Settings page's sharing switch
// calls sharingPreferenceChanged(), and orderly termination calls terminate().
//
// Queues: every public operation may be called from any thread and hops onto the service's own
// serial queue ("app.orvane.daily-usage"), which owns the ledger and every mutable field.
// sharingPreferenceChanged() and terminate() wait for the queue; the queue itself waits only on the
// diagnostics queue (installation token) and never on the main thread. Upload completions, the timer
// and the time-zone observer hold the service weakly.
//
// Sessions report through one SessionUsage handle each (below).

#include "CorvexAgent/Diagnostics/CalendarZone.h"
#include "CorvexAgent/Diagnostics/UsageLedger.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/HttpClient.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class UsageTelemetry : public std::enable_shared_from_this<UsageTelemetry> {
public:
    struct Configuration {
        std::string file;                                   // the ledger file
        std::function<bool()> enabled;                      // consent test, evaluated at every use
        std::function<std::optional<std::string>()> token;  // installation token for uploads
        std::shared_ptr<HttpClient> session;                // upload client (redirects never followed)
        std::string endpoint;                               // the usage upload address
        DispatchQueuePtr queue;                             // the service queue
        // Wall clock (seconds since 1970), system uptime (stops during sleep), current zone.
        std::function<double()> clock;
        std::function<double()> uptime;
        std::function<CalendarZone()> zone;
        // Registers a handler for system time-zone changes and returns what unregisters it. Empty:
        // no observer, the 30-second checkpoint catches the change.
        std::function<std::function<void()>(std::function<void()>)> observeZoneChanges;
    };

    // Missing clock, uptime and zone functions default to the system's.
    static std::shared_ptr<UsageTelemetry> make(Configuration configuration);

    // The process-wide service: file under the data folder, consent from the build and the user
    // default "orvane.shareProductAnalytics", endpoint from the build.
    static UsageTelemetry& shared();

    void launched();                  // start step (counts a launch when it starts the service)
    void sharingPreferenceChanged();  // waits: start with consent, else stop, wipe and delete the file
    void terminate();                 // waits: credit time up to now, save; later reports are dropped
    void checkpointNow();

    // Session reports (posted only while enabled). Ids are UUID text (any case).
    void activity(UsageRole role, const std::string& logical, const std::string& instance);
    void hostMilestone(const HostUsageMilestone& milestone);
    void end(const std::string& instance);
    void failure(UsageRole role, const std::string& logical);

    // Observer of every report call as it is made, before the consent test ("launched",
    // "activity.host", "milestone.firstFrame", "end", "failure.viewer", ...); session tests install one.
    using Recorder = std::function<void(const std::string& what, const std::string& detail)>;
    void setRecorder(Recorder recorder);

    // A copy of the service's state, read on its queue (tests, diagnostics).
    struct State {
        bool started = false;
        bool shuttingDown = false;
        bool diskDirty = false;
        bool uploading = false;
        bool timerArmed = false;
        bool observingZone = false;
        int retryCount = 0;
        double maySendAfter = 0;
        UsageLedger ledger;
    };
    State state();

    explicit UsageTelemetry(Configuration configuration);  // use make()
    ~UsageTelemetry();

private:
    // Queue-only steps.
    void startIfEnabled();
    void checkpoint();
    void advance();
    void save();
    void removeTimeObserver();
    void armTimer();
    void sendNext();
    void handleReply(const std::string& uploadID, const UsageSnapshot& sent, const std::string& dayKey,
                     const HttpResult& result);
    bool running() const;
    void record(const std::string& what, const std::string& detail);

    const Configuration config_;
    const DispatchQueuePtr queue_;

    // Owned by queue_.
    UsageLedger ledger_;
    bool started_ = false;
    bool shuttingDown_ = false;
    WorkItemPtr timer_;
    HttpTaskPtr task_;
    std::optional<std::string> sendingID_;
    std::function<void()> timezoneObserver_;
    int retryCount_ = 0;
    double maySendAfter_ = -1e300;  // the distant past
    bool diskDirty_ = false;

    std::mutex recorderLock_;
    Recorder recorder_;
};

// The seconds of a "Retry-After" header when its whole value is a decimal integer (optional sign,
// digits only, any length); HTTP dates and other forms give nothing.
std::optional<double> usageRetryAfterSeconds(const std::string& value);

// The usage handle of one host or viewer session object, created with the session and held for its
// whole life. Used only on its session's serial queue; it reports through UsageTelemetry, which hops
// onto the service queue. `now` arguments are the session queue's clock (system uptime).
struct SessionUsage {
    UsageRole role = UsageRole::host;
    std::string instance;                  // random UUID text, made with the session
    std::optional<std::string> logicalID;  // set by usable()
    bool active = false;                   // a usable, not yet finished phase is running
    double lastRenewal = 0;
    bool everUsable = false;
    UsageTelemetry* telemetry = nullptr;  // nullptr: the shared service

    // Reports activity at most once every 5 s of uptime unless forced; nothing outside a usable phase.
    void renew(double now, bool force);
    // The session has become usable (logical session id, or the instance when none). Only the first
    // call of a usable phase counts; a host's first ever usable phase is its firstFrame milestone.
    void usable(const std::optional<std::string>& logical, double now);
    // The usable phase is over; reports the end once.
    void finish();
    // The session's start failed; reported unless it ever became usable.
    void reportFailedStart(const std::optional<std::string>& logical);

private:
    UsageTelemetry& service() const { return telemetry ? *telemetry : UsageTelemetry::shared(); }
};
