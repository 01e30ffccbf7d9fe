#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"

#include "CorvexAgent/Diagnostics/HostDiagnosticContext.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Net/HttpClient.h"

#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/utsname.h>

namespace {

std::optional<double> rusageSeconds() {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    return double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000000.0;
}

std::optional<std::pair<int, int>> kernelVersion() {
    struct utsname name {};
    if (uname(&name) != 0) return std::nullopt;
    int major = 0, minor = 0;
    if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return std::nullopt;
    return std::make_pair(major, minor);
}

double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string defaultDirectory(const std::optional<CaseConfiguration>& configuration) {
    const bool product = configuration && configuration->requiresSharingPreference;
    return Paths::join(Paths::applicationSupport(), product ? "Orvane/ProductDiagnostics" : "Orvane/ConnectionDiagnostics");
}

}  // namespace

CaseDiagnostics::Parameters CaseDiagnostics::defaultParameters() {
    Parameters p;
    p.bundle = BundleInfo::main();
    p.configuration = CaseConfiguration::bundled(p.bundle);
    p.defaults = &UserDefaults::standard();
    // Without a mode nothing is ever sent: no transfer thread is started then.
    if (p.configuration) p.session = HttpClient::create();
    p.clock = wallClock;
    p.nativeCrashReports = NativeCrashReports::system();
    return p;
}

std::shared_ptr<CaseDiagnostics> CaseDiagnostics::create(Parameters parameters) {
    std::shared_ptr<CaseDiagnostics> instance(new CaseDiagnostics(std::move(parameters)));
    instance->start();
    return instance;
}

CaseDiagnostics& CaseDiagnostics::shared() {
    // Made once and kept for the life of the process (never destroyed: callers on any thread may
    // still hold the reference while the process exits).
    static std::shared_ptr<CaseDiagnostics>* instance = new std::shared_ptr<CaseDiagnostics>(create(defaultParameters()));
    return **instance;
}

CaseDiagnostics::CaseDiagnostics(Parameters p)
    : configuration_(std::move(p.configuration)),
      directory_(p.directory.empty() ? defaultDirectory(configuration_) : std::move(p.directory)),
      nativeCrashReports_(std::move(p.nativeCrashReports)),
      session_(std::move(p.session)),
      queue_(p.queue ? std::move(p.queue) : DispatchQueue::create("app.orvane.connection-diagnostics")),
      backgroundQueue_(p.backgroundQueue ? std::move(p.backgroundQueue) : DispatchQueue::create("app.orvane.crash-import")),
      clock_(p.clock ? std::move(p.clock) : std::function<double()>(wallClock)),
      uptime_(std::move(p.uptime)),
      retryDelays_(p.retryDelays.empty() ? std::vector<double>{5, 30, 120, 300} : std::move(p.retryDelays)),
      defaults_(p.defaults ? p.defaults : &UserDefaults::standard()),
      makeHostContext_(std::move(p.makeHostContext)),
      bundle_(std::move(p.bundle)),
      osVersion_(p.osVersion ? std::move(p.osVersion) : std::function<std::optional<std::pair<int, int>>()>(kernelVersion)),
      timeZone_(p.timeZone ? std::move(p.timeZone) : std::function<TimeZoneInfo()>(TimeZoneInfo::current)) {
    processCPUSeconds = rusageSeconds;
}

CaseDiagnostics::~CaseDiagnostics() {
    if (retryWork_) retryWork_->cancel();
}

void CaseDiagnostics::start() {
    // Without a mode nothing is posted and no file is touched.
    if (!configuration_) return;
    queue_->async([weakSelf = weak()] {
        auto self = weakSelf.lock();
        if (!self) return;
        if (!self->enabledTest()) {
            self->deleteStoreFile();
            return;
        }
        self->scheduleCrashImport();
        self->sendNext();
    });
}

bool CaseDiagnostics::enabledTest() const {
    if (!configuration_) return false;
    if (!configuration_->requiresSharingPreference) {
        return !defaults_->boolean(DiagnosticsConsent::stoppedKey).value_or(false);
    }
    return defaults_->boolean(DiagnosticsConsent::shareKey).value_or(false);
}

bool CaseDiagnostics::isEnabled() const { return enabledTest(); }

std::string CaseDiagnostics::storePath() const { return Paths::join(directory_, "uploads.json"); }

HostDiagnosticContext* CaseDiagnostics::hostContext() {
    if (!configuration_) return nullptr;
    if (!hostContextMade_) {
        hostContextMade_ = true;
        hostContext_ = makeHostContext_ ? makeHostContext_()
                                        : std::make_shared<HostDiagnosticContext>(
                                              DispatchQueue::create("app.orvane.host-diagnostic-context"),
                                              HostDiagnosticContext::defaultReaders());
    }
    return hostContext_.get();
}

CaseDiagnostics::Snapshot CaseDiagnostics::snapshot() {
    Snapshot s;
    queue_->sync([&] {
        s.samples = samples_;
        s.performanceSamples = performanceSamples_;
        s.lastIncident = lastIncident_;
        s.previousCPU = previousCPU_;
        s.store = store_;
        s.sending = task_ != nullptr;
        s.sendingID = sendingID_;
        s.retryScheduled = retryWork_ != nullptr;
        s.attempts = attempts_;
        s.hasHostContext = hostContext_ != nullptr;
    });
    return s;
}
