#pragma once
// Connection and product diagnostics: the host session records small samples (an event kind and two
// integers, and one group of performance figures per second); when something goes wrong it raises an
// incident, which turns the recent samples, the host census and the build and system versions into one
// case report. Reports (and summaries of the program's own crashes) wait in a small persistent queue,
// "uploads.json" in the mode's folder, and are sent one at a time to the diagnostics endpoint over
// HTTPS with a random installation token. Nothing is recorded, stored or sent unless the build has a
// diagnostics mode and the user's consent rule allows it (isEnabled).
//
// Reports carry only fixed kind names, integers, the time-zone name and the anonymised crash detail:
// no names, addresses, file paths or free text. The token and report contents are never logged.
//
// Queue: every mutable field belongs to the serial queue "app.orvane.connection-diagnostics". Public
// operations post onto it (sharingPreferenceChanged and installationTokenForUsage run synchronously on
// it: the main thread and the usage queue wait for it; it never waits for them). It waits only on the
// host context's queue for the census. Posted work holds the instance weakly.
// Owner: one shared instance for the process (shared()); tests make their own with create().

#include "CorvexAgent/Diagnostics/CaseConfiguration.h"
#include "CorvexAgent/Diagnostics/NativeCrashReports.h"
#include "Platform/Core/DispatchQueue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class HostDiagnosticContext;
class HttpClient;
class HttpTask;
class UserDefaults;
struct HttpResult;

class CaseDiagnostics : public std::enable_shared_from_this<CaseDiagnostics> {
public:
    struct Sample {
        double at = 0;  // uptime seconds
        std::string kind;
        int64_t a = 0;
        int64_t b = 0;
    };

    // One entry of a report: milliseconds after the report's first sample (0 for header entries).
    struct Event {
        int64_t t = 0;
        std::string kind;
        int64_t a = 0;
        int64_t b = 0;
        friend bool operator==(const Event&, const Event&) = default;
    };

    struct Report {
        std::string id;       // lower-case UUID
        std::string trigger;
        std::optional<std::string> timezone;  // absent in crash reports
        std::vector<Event> events;
        std::optional<NativeCrashDetail> crash;

        // The request body: compact JSON with sorted keys; absent fields left out.
        std::string toJson() const;
    };

    struct Queued {
        double created = 0;  // seconds since 1970: when queued, or the crash time
        Report report;
    };

    // The queue file. Dates are stored as seconds since 2001-01-01 UTC.
    struct Store {
        std::string token;  // 64 lower-case hex digits
        std::vector<Queued> pending;
        std::optional<double> crashCoverageStart;
        std::optional<std::map<std::string, double>> seenCrashes;
    };

    struct Parameters {
        std::optional<CaseConfiguration> configuration;
        // Where the consent keys are read; must outlive the instance.
        UserDefaults* defaults = nullptr;
        // Folder of "uploads.json"; empty = the mode's folder under the data folder.
        std::string directory;
        std::shared_ptr<HttpClient> session;
        // Wall clock, seconds since 1970.
        std::function<double()> clock;
        // Monotonic seconds for sample times; empty = the diagnostics queue's clock.
        std::function<double()> uptime;
        std::vector<double> retryDelays = {5, 30, 120, 300};
        std::optional<NativeCrashReports> nativeCrashReports;
        // "app.orvane.connection-diagnostics"; made when absent.
        DispatchQueuePtr queue;
        // Crash files are read here, off the diagnostics queue; made when absent.
        DispatchQueuePtr backgroundQueue;
        // Makes the host census on first use; empty = the real one on its own queue.
        std::function<std::shared_ptr<HostDiagnosticContext>()> makeHostContext;
        // Build number ("CFBundleVersion").
        BundleInfo bundle;
        // (major, minor) of the running system; empty = the kernel release.
        std::function<std::optional<std::pair<int, int>>()> osVersion;
        // The zone written into reports; empty = this process's zone.
        std::function<TimeZoneInfo()> timeZone;
    };

    // The values of the running program: the build's mode, the standard defaults, libcurl, real clocks.
    static Parameters defaultParameters();
    // A new instance; with a configuration its start-up step is posted at once (delete the queue file
    // without consent, else import crashes and send what is pending).
    static std::shared_ptr<CaseDiagnostics> create(Parameters parameters);
    // The one instance of the process, made on first use.
    static CaseDiagnostics& shared();

    ~CaseDiagnostics();

    // Any thread. True when the build has a mode and its consent rule passes now.
    bool isEnabled() const;

    // Any thread; fire-and-forget. Unknown kinds and triggers are dropped.
    void event(std::string_view kind, int64_t a, int64_t b);
    // Tests: sees every event reported to any instance, enabled or not, on the reporting thread.
    // Empty: none (the default).
    using EventObserver = std::function<void(std::string_view kind, int64_t a, int64_t b)>;
    static void setEventObserver(EventObserver observer);
    void incident(std::string_view trigger);

    struct PerformanceSample {
        std::optional<int64_t> rttMs;
        std::optional<int64_t> decodeFPS;
        std::optional<int64_t> flushes;
        std::optional<double> encodeMs;
        std::optional<double> activeSourceFPS;
        std::optional<double> sentFPS;
        int targetFPS = 0;
        // The performance monitor's answer for the same tick: 1...15 raises a stall report.
        std::optional<int> stallSignals;
        std::optional<double> systemCPUFraction;
        std::optional<int> fpsCeiling;
    };
    void recordPerformance(const PerformanceSample& sample);

    // The main thread calls it right after the sharing switch was written. Product mode only: opt-in
    // starts crash import and sending; withdrawal cancels everything and deletes the queue file.
    void sharingPreferenceChanged();
    // The token for the usage upload: product mode with the opt-in given and the store on disk only.
    std::optional<std::string> installationTokenForUsage();

    const std::optional<CaseConfiguration>& configuration() const { return configuration_; }
    const std::string& directory() const { return directory_; }
    std::string storePath() const;

    // What tests look at, copied on the diagnostics queue.
    struct Snapshot {
        std::vector<Sample> samples;
        std::vector<Sample> performanceSamples;
        std::map<std::string, std::pair<double, int64_t>> lastIncident;
        std::optional<std::pair<double, double>> previousCPU;
        std::optional<Store> store;
        bool sending = false;
        std::optional<std::string> sendingID;
        bool retryScheduled = false;
        size_t attempts = 0;
        bool hasHostContext = false;
    };
    Snapshot snapshot();

    // "Retry-After" as a decimal number of seconds; an HTTP date or anything else gives nothing.
    static std::optional<double> parseRetryAfter(const std::string& value);
    // The crash report id: a version-4 layout of SHA-256(token + incident UUID in upper case).
    static std::string crashReportID(const std::string& token, const Uuid& incident);
    // Process CPU seconds (user + system); the default reads getrusage. Replaced by tests.
    std::function<std::optional<double>()> processCPUSeconds;

private:
    explicit CaseDiagnostics(Parameters parameters);
    void start();
    bool enabledTest() const;

    // Events and incidents (diagnostics queue).
    void recordEvent(const std::string& kind, int64_t a, int64_t b);
    void raiseIncident(const std::string& trigger);
    void recordPerformanceOnQueue(const PerformanceSample& sample);
    std::optional<double> processCPUPercent(double at);
    void enqueueIncident(const std::string& trigger, double at, int64_t detail, std::optional<Sample> marker);
    HostDiagnosticContext* hostContext();

    // Upload queue (diagnostics queue).
    bool loadStore();
    bool saveStore();
    void pruneExpired();
    bool makeRoomForReport();
    void sendNext();
    void uploadFinished(const std::string& id, const HttpResult& result);
    void scheduleRetry(std::optional<double> serverDelay);
    void scheduleCrashImport();
    void importCrash(const NativeCrashRecord& record);
    void deleteStoreFile();

    std::weak_ptr<CaseDiagnostics> weak() { return weak_from_this(); }

    const std::optional<CaseConfiguration> configuration_;
    const std::string directory_;
    const std::optional<NativeCrashReports> nativeCrashReports_;
    const std::shared_ptr<HttpClient> session_;
    const DispatchQueuePtr queue_;
    const DispatchQueuePtr backgroundQueue_;
    const std::function<double()> clock_;
    const std::function<double()> uptime_;
    const std::vector<double> retryDelays_;
    UserDefaults* const defaults_;
    const std::function<std::shared_ptr<HostDiagnosticContext>()> makeHostContext_;
    const BundleInfo bundle_;
    const std::function<std::optional<std::pair<int, int>>()> osVersion_;
    const std::function<TimeZoneInfo()> timeZone_;

    // Owned by queue_:
    std::shared_ptr<HostDiagnosticContext> hostContext_;
    bool hostContextMade_ = false;
    std::optional<std::pair<double, double>> previousCPU_;  // (uptime, total CPU seconds)
    std::optional<Store> store_;
    std::vector<Sample> samples_;
    std::vector<Sample> performanceSamples_;
    std::map<std::string, std::pair<double, int64_t>> lastIncident_;  // trigger → (at, detail)
    WorkItemPtr retryWork_;
    size_t attempts_ = 0;
    std::shared_ptr<HttpTask> task_;
    std::optional<std::string> sendingID_;
};
