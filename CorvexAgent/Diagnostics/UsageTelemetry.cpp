#include "CorvexAgent/Diagnostics/UsageTelemetry.h"

#include "CorvexAgent/Diagnostics/CaseConfiguration.h"
#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Diagnostics/ZoneChangeWatcher.h"
#include "CorvexKit/Uuid.h"
#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/Uptime.h"
#include "Platform/Core/UserDefaults.h"

#include <chrono>
#include <sys/stat.h>

namespace {

constexpr double checkpointInterval = 30;
constexpr const char* logCategory = "UsageTelemetry";

double wallClockNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Session ids arrive as UUID text in either case; the ledger's once-only keys use the canonical
// upper-case form so one session is one key whoever reports it.
std::string canonicalID(const std::string& text) {
    if (const auto uuid = Uuid::parse(text)) return uuid->string();
    return text;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string parentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(slash, 1));
}

}  // namespace

std::shared_ptr<UsageTelemetry> UsageTelemetry::make(Configuration configuration) {
    if (!configuration.clock) configuration.clock = wallClockNow;
    if (!configuration.uptime) configuration.uptime = [] { return Uptime::now(); };
    if (!configuration.zone) configuration.zone = [] { return CalendarZone::current(); };
    if (!configuration.enabled) configuration.enabled = [] { return false; };
    if (!configuration.token) configuration.token = [] { return std::optional<std::string>(); };
    if (!configuration.queue) configuration.queue = DispatchQueue::create("app.orvane.daily-usage");
    return std::make_shared<UsageTelemetry>(std::move(configuration));
}

UsageTelemetry& UsageTelemetry::shared() {
    // Created once and kept for the life of the process (sessions may report during exit).
    // The holder stays reachable from this static, so leak checkers see a kept object, not a leak.
    static std::shared_ptr<UsageTelemetry>* holder = [] {
        Configuration c;
        c.file = Paths::join(Paths::applicationSupport(), "Orvane/Usage/daily.json");
        const BundleInfo& bundle = BundleInfo::main();
        c.endpoint = bundle.diagnosticsBase ? *bundle.diagnosticsBase + "usage" : std::string();
        // Product-telemetry builds only (never alongside connection diagnostics), with an endpoint,
        // after the user's opt-in on the Settings page.
        c.enabled = [&bundle] {
            return bundle.diagnosticsBase && CaseConfiguration::flag("OrvaneProductTelemetry", bundle) &&
                   !CaseConfiguration::flag("OrvaneConnectionDiagnostics", bundle) &&
                   UserDefaults::standard().boolean(DiagnosticsConsent::shareKey).value_or(false);
        };
        // Waits on the diagnostics queue, which never waits for this one.
        c.token = [] { return CaseDiagnostics::shared().installationTokenForUsage(); };
        c.session = HttpClient::create();
        c.observeZoneChanges = [](std::function<void()> handler) -> std::function<void()> {
            std::shared_ptr<ZoneChangeWatcher> watcher = ZoneChangeWatcher::start(std::move(handler));
            return [watcher]() mutable { watcher.reset(); };
        };
        auto service = make(std::move(c));
        return new std::shared_ptr<UsageTelemetry>(std::move(service));
    }();
    return **holder;
}

UsageTelemetry::UsageTelemetry(Configuration configuration)
    : config_(std::move(configuration)), queue_(config_.queue) {}

UsageTelemetry::~UsageTelemetry() {
    if (timer_) timer_->cancel();
    if (timezoneObserver_) timezoneObserver_();
    if (task_) task_->cancel();
}

void UsageTelemetry::setRecorder(Recorder recorder) {
    std::lock_guard<std::mutex> lock(recorderLock_);
    recorder_ = std::move(recorder);
}

void UsageTelemetry::record(const std::string& what, const std::string& detail) {
    Recorder recorder;
    {
        std::lock_guard<std::mutex> lock(recorderLock_);
        recorder = recorder_;
    }
    if (recorder) recorder(what, detail);
}

// MARK: - Public operations (any thread)

void UsageTelemetry::launched() {
    record("launched", {});
    queue_->async([self = shared_from_this()] { self->startIfEnabled(); });
}

void UsageTelemetry::sharingPreferenceChanged() {
    queue_->sync([this] {
        if (config_.enabled()) {
            startIfEnabled();
            return;
        }
        if (timer_) timer_->cancel();
        timer_.reset();
        removeTimeObserver();
        sendingID_.reset();
        if (task_) task_->cancel();
        task_.reset();
        started_ = false;
        diskDirty_ = false;
        retryCount_ = 0;
        maySendAfter_ = -1e300;
        ledger_ = UsageLedger();
        (void)AtomicFile::remove(config_.file);
    });
}

void UsageTelemetry::terminate() {
    queue_->sync([this] {
        shuttingDown_ = true;
        if (!started_ || !config_.enabled()) return;
        advance();
        if (timer_) timer_->cancel();
        timer_.reset();
        removeTimeObserver();
        save();
    });
}

void UsageTelemetry::checkpointNow() {
    queue_->async([self = shared_from_this()] { self->checkpoint(); });
}

void UsageTelemetry::activity(UsageRole role, const std::string& logical, const std::string& instance) {
    record(role == UsageRole::host ? "activity.host" : "activity.viewer", logical);
    if (!config_.enabled()) return;
    queue_->async([self = shared_from_this(), role, logical = canonicalID(logical), instance = canonicalID(instance)] {
        if (!self->running()) return;
        const bool isNew = self->ledger_.activity(role, logical, instance, self->config_.clock(),
                                                  self->config_.uptime(), self->config_.zone());
        self->diskDirty_ = true;
        // A new session object is written at once; later activity waits for the next checkpoint.
        if (isNew) self->save();
    });
}

void UsageTelemetry::hostMilestone(const HostUsageMilestone& milestone) {
    switch (milestone.kind) {
    case HostUsageMilestone::Kind::authenticated: record("milestone.authenticated", milestone.session); break;
    case HostUsageMilestone::Kind::firstFrame: record("milestone.firstFrame", {}); break;
    case HostUsageMilestone::Kind::ended: record("milestone.ended", std::to_string(milestone.endReason)); break;
    }
    if (!config_.enabled()) return;
    HostUsageMilestone canonical = milestone;
    canonical.session = canonicalID(milestone.session);
    queue_->async([self = shared_from_this(), canonical] {
        if (!self->running()) return;
        self->ledger_.hostMilestone(canonical, self->config_.clock(), self->config_.zone());
        self->diskDirty_ = true;
        self->save();
    });
}

void UsageTelemetry::end(const std::string& instance) {
    record("end", instance);
    if (!config_.enabled()) return;
    queue_->async([self = shared_from_this(), instance = canonicalID(instance)] {
        if (!self->running()) return;
        self->advance();  // credit the time up to now under the lease before it goes
        self->ledger_.end(instance);
        self->save();
    });
}

void UsageTelemetry::failure(UsageRole role, const std::string& logical) {
    record(role == UsageRole::host ? "failure.host" : "failure.viewer", logical);
    if (!config_.enabled()) return;
    queue_->async([self = shared_from_this(), role, logical = canonicalID(logical)] {
        if (!self->running()) return;
        self->advance();
        self->ledger_.failure(role, logical, self->config_.clock(), self->config_.zone());
        self->diskDirty_ = true;
        self->save();
    });
}

UsageTelemetry::State UsageTelemetry::state() {
    State out;
    queue_->sync([&] {
        out.started = started_;
        out.shuttingDown = shuttingDown_;
        out.diskDirty = diskDirty_;
        out.uploading = task_ != nullptr;
        out.timerArmed = timer_ != nullptr;
        out.observingZone = timezoneObserver_ != nullptr;
        out.retryCount = retryCount_;
        out.maySendAfter = maySendAfter_;
        out.ledger = ledger_;
    });
    return out;
}

// MARK: - Queue steps

bool UsageTelemetry::running() const { return started_ && !shuttingDown_ && config_.enabled(); }

void UsageTelemetry::startIfEnabled() {
    if (started_ || shuttingDown_ || !config_.enabled()) return;
    if (fileExists(config_.file)) {
        // An unreadable or damaged file keeps the service idle for this run and is left as it is, so
        // nothing the user's earlier runs counted is overwritten.
        const auto text = AtomicFile::read(config_.file);
        auto decoded = text ? UsageLedger::decode(*text) : std::nullopt;
        if (!decoded) {
            Log::error(logCategory, "the usage file cannot be read; usage is not counted in this run");
            return;
        }
        ledger_ = std::move(*decoded);
    }
    started_ = true;
    const double now = config_.clock();
    ledger_.prune(now);
    ledger_.advance(now, config_.uptime(), config_.zone());
    ledger_.launched(now, config_.zone());
    diskDirty_ = true;
    save();
    armTimer();
    if (config_.observeZoneChanges) {
        std::weak_ptr<UsageTelemetry> weak = weak_from_this();
        timezoneObserver_ = config_.observeZoneChanges([weak] {
            if (auto self = weak.lock()) self->checkpointNow();
        });
    }
    sendNext();
}

void UsageTelemetry::armTimer() {
    std::weak_ptr<UsageTelemetry> weak = weak_from_this();
    timer_ = queue_->asyncAfter(checkpointInterval, [weak] {
        auto self = weak.lock();
        if (!self || !self->timer_) return;
        self->armTimer();
        self->checkpoint();
    });
}

void UsageTelemetry::checkpoint() {
    if (!running()) return;
    advance();
    if (ledger_.prune(config_.clock())) diskDirty_ = true;
    save();
    sendNext();
}

void UsageTelemetry::advance() {
    if (ledger_.advance(config_.clock(), config_.uptime(), config_.zone())) diskDirty_ = true;
}

void UsageTelemetry::save() {
    if (!diskDirty_) return;
    // A failed write leaves diskDirty_ set: the next save tries again and no upload starts meanwhile.
    if (!AtomicFile::ensureDirectory(parentFolder(config_.file), 0700)) return;
    if (!AtomicFile::write(config_.file, ledger_.encode(), 0600)) return;
    ::chmod(config_.file.c_str(), 0600);
    diskDirty_ = false;
}

void UsageTelemetry::removeTimeObserver() {
    if (timezoneObserver_) timezoneObserver_();
    timezoneObserver_ = nullptr;
}

// MARK: - SessionUsage

void SessionUsage::renew(double now, bool force) {
    if (!active || !logicalID) return;
    if (!force && now - lastRenewal < 5) return;
    lastRenewal = now;
    service().activity(role, *logicalID, instance);
}

void SessionUsage::usable(const std::optional<std::string>& logical, double now) {
    if (active) return;
    active = true;
    if (role == UsageRole::host && !everUsable) service().hostMilestone(HostUsageMilestone::firstFrame());
    everUsable = true;
    logicalID = logical ? *logical : instance;
    renew(now, true);
}

void SessionUsage::finish() {
    if (!active) return;
    active = false;
    service().end(instance);
}

void SessionUsage::reportFailedStart(const std::optional<std::string>& logical) {
    if (everUsable) return;
    service().failure(role, logical ? *logical : instance);
}
