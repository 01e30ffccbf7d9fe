// Samples, incidents and report assembly of CaseDiagnostics (all on the diagnostics queue).
#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"

#include "CorvexAgent/Diagnostics/HostDiagnosticContext.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <mutex>

namespace {

constexpr size_t kMaxSamples = 118;             // a report holds 2 header events + at most 118 more
constexpr size_t kMaxPerformanceSamples = 60;   // twelve ticks of five samples
constexpr size_t kPerformanceGroup = 5;
constexpr int64_t kInt32Max = 2147483647;
constexpr int64_t kInt32Min = -2147483648LL;
constexpr int64_t kUnknownBuild = 125;          // build number reported when the build's own is not a number

constexpr std::array<const char*, 27> kEventKinds = {
    "auth",          "displayRequest", "displayReady",  "captureStart",   "firstFrame",      "captureError",
    "heartbeat",     "mediaAttach",    "mediaClose",    "controlClose",   "hostStop",        "sessionBusy",
    "screenCount",   "viewerInfo",     "osVersion",     "appBuild",       "queueLag",        "sessionEnd",
    "streamConfig",  "streamTransport", "streamFormat", "streamPath",     "streamBacklog",   "sessionLink",
    "viewerFault",   "viewerRoute",    "viewerLink"};
constexpr std::array<const char*, 7> kTriggers = {"manual",           "captureTerminal",   "heartbeatTimeout",
                                                  "sessionResumed",   "transportFailure",  "controlQueueStall",
                                                  "viewerRecovery"};

template <size_t N>
bool listed(const std::array<const char*, N>& list, std::string_view value) {
    return std::any_of(list.begin(), list.end(), [&](const char* m) { return value == m; });
}

int64_t clamp32(int64_t v) { return std::clamp(v, kInt32Min, kInt32Max); }

int64_t fromInteger(std::optional<int64_t> v) {
    if (!v || *v < 0) return -1;
    return std::min(*v, kInt32Max);
}

int64_t fromReal(std::optional<double> v) {
    if (!v || !std::isfinite(*v) || *v < 0) return -1;
    const double rounded = std::round(*v);  // halves away from zero
    return rounded >= double(kInt32Max) ? kInt32Max : int64_t(rounded);
}

std::optional<int64_t> decimalInteger(const std::string& text) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size() || text.size() - at > 18) return std::nullopt;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (!std::isdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
        value = value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

std::mutex& observerLock() {
    static std::mutex lock;
    return lock;
}
std::shared_ptr<const CaseDiagnostics::EventObserver>& observerSlot() {
    static std::shared_ptr<const CaseDiagnostics::EventObserver> slot;
    return slot;
}

}  // namespace

void CaseDiagnostics::setEventObserver(EventObserver observer) {
    std::lock_guard<std::mutex> guard(observerLock());
    observerSlot() = observer ? std::make_shared<const EventObserver>(std::move(observer)) : nullptr;
}

void CaseDiagnostics::event(std::string_view kind, int64_t a, int64_t b) {
    std::shared_ptr<const EventObserver> observer;
    {
        std::lock_guard<std::mutex> guard(observerLock());
        observer = observerSlot();
    }
    if (observer) (*observer)(kind, a, b);
    if (!isEnabled() || !listed(kEventKinds, kind)) return;
    queue_->async([weakSelf = weak(), kind = std::string(kind), a, b] {
        if (auto self = weakSelf.lock()) self->recordEvent(kind, a, b);
    });
}

void CaseDiagnostics::incident(std::string_view trigger) {
    if (!isEnabled() || !listed(kTriggers, trigger)) return;
    queue_->async([weakSelf = weak(), trigger = std::string(trigger)] {
        if (auto self = weakSelf.lock()) self->raiseIncident(trigger);
    });
}

void CaseDiagnostics::recordPerformance(const PerformanceSample& sample) {
    if (!isEnabled()) return;
    queue_->async([weakSelf = weak(), sample] {
        if (auto self = weakSelf.lock()) self->recordPerformanceOnQueue(sample);
    });
}

void CaseDiagnostics::recordEvent(const std::string& kind, int64_t a, int64_t b) {
    if (!enabledTest()) return;
    if (kind == "auth") {
        lastIncident_.clear();
        // a = 0: a new session (1 = one that resumes an earlier session).
        if (a == 0) {
            previousCPU_.reset();
            performanceSamples_.clear();
            if (auto* context = hostContext()) context->beginSession();
        }
    }
    if (kind == "screenCount" || kind == "displayReady") {
        if (auto* context = hostContext()) context->refreshDisplays();
    }
    if (samples_.size() >= kMaxSamples) samples_.erase(samples_.begin());
    samples_.push_back({uptime_ ? uptime_() : queue_->now(), kind, clamp32(a), clamp32(b)});
}

void CaseDiagnostics::raiseIncident(const std::string& trigger) {
    const char* detailKind = trigger == "captureTerminal"     ? "captureError"
                             : trigger == "controlQueueStall" ? "queueLag"
                                                              : "sessionEnd";
    int64_t detail = 0;
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
        if (it->kind == detailKind) {
            detail = it->a;
            break;
        }
    }
    enqueueIncident(trigger, uptime_ ? uptime_() : queue_->now(), detail, std::nullopt);
}

std::optional<double> CaseDiagnostics::processCPUPercent(double at) {
    const auto total = processCPUSeconds ? processCPUSeconds() : std::nullopt;
    if (!total) return std::nullopt;
    std::optional<double> result;
    if (previousCPU_) {
        const double span = at - previousCPU_->first;
        if (span >= 0.5 && span <= 5 && *total >= previousCPU_->second) {
            result = (*total - previousCPU_->second) * 100 / span;
        }
    }
    previousCPU_ = std::make_pair(at, *total);
    return result;
}

void CaseDiagnostics::recordPerformanceOnQueue(const PerformanceSample& s) {
    if (!enabledTest()) return;
    const double now = uptime_ ? uptime_() : queue_->now();
    int64_t systemCPU = -1;
    if (s.systemCPUFraction && std::isfinite(*s.systemCPUFraction) && *s.systemCPUFraction >= 0) {
        systemCPU = fromReal(std::min(*s.systemCPUFraction, 1.0) * 100);
    }
    const Sample group[kPerformanceGroup] = {
        {now, "perfNetwork", fromInteger(s.rttMs), fromInteger(s.flushes)},
        {now, "perfVideo", fromReal(s.activeSourceFPS), fromInteger(s.decodeFPS)},
        {now, "perfPipeline", fromReal(s.encodeMs), fromReal(s.sentFPS)},
        {now, "perfCPU", fromReal(processCPUPercent(now)), systemCPU},
        {now, "perfFPSLimit", s.fpsCeiling ? int64_t(*s.fpsCeiling) : -1, int64_t(s.targetFPS)},
    };
    if (performanceSamples_.size() >= kMaxPerformanceSamples) {
        performanceSamples_.erase(performanceSamples_.begin(), performanceSamples_.begin() + kPerformanceGroup);
    }
    performanceSamples_.insert(performanceSamples_.end(), std::begin(group), std::end(group));
    if (s.stallSignals && *s.stallSignals >= 1 && *s.stallSignals <= 15) {
        enqueueIncident("performanceStall", now, *s.stallSignals,
                        Sample{now, "perfTrigger", *s.stallSignals, int64_t(s.targetFPS)});
    }
}

void CaseDiagnostics::enqueueIncident(const std::string& trigger, double at, int64_t detail, std::optional<Sample> marker) {
    if (!enabledTest()) return;
    if (!loadStore()) return;

    if (auto last = lastIncident_.find(trigger); last != lastIncident_.end()) {
        const double elapsed = at - last->second.first;
        if (trigger == "controlQueueStall" && elapsed < 60) return;
        if (last->second.second == detail && elapsed < 2) return;
    }
    lastIncident_[trigger] = {at, detail};

    const double window = trigger == "heartbeatTimeout" || trigger == "controlQueueStall" ? 300 : 120;
    const auto stale = [&](const Sample& s) { return at - s.at > window; };
    samples_.erase(std::remove_if(samples_.begin(), samples_.end(), stale), samples_.end());
    performanceSamples_.erase(std::remove_if(performanceSamples_.begin(), performanceSamples_.end(), stale),
                              performanceSamples_.end());

    std::vector<std::tuple<std::string, int64_t, int64_t>> census;
    if (auto* context = hostContext()) {
        context->queue()->sync([&] { census = context->reportEvents(); });
    }

    const int64_t room = int64_t(kMaxSamples) - int64_t(census.size()) - int64_t(performanceSamples_.size()) - (marker ? 1 : 0);
    const size_t keep = size_t(std::max<int64_t>(0, room));
    std::vector<Sample> combined;
    combined.insert(combined.end(), samples_.end() - std::min(keep, samples_.size()), samples_.end());
    combined.insert(combined.end(), performanceSamples_.begin(), performanceSamples_.end());
    if (marker) combined.push_back(*marker);
    std::stable_sort(combined.begin(), combined.end(), [](const Sample& x, const Sample& y) { return x.at < y.at; });
    const double base = combined.empty() ? at : combined.front().at;

    int64_t build = kUnknownBuild;
    if (auto it = bundle_.values.find("CFBundleVersion"); it != bundle_.values.end()) {
        if (const auto* text = std::get_if<std::string>(&it->second)) build = decimalInteger(*text).value_or(kUnknownBuild);
    }
    const auto os = osVersion_ ? osVersion_() : std::nullopt;

    std::vector<Event> events;
    events.push_back({0, "appBuild", build, 4});
    events.push_back({0, "osVersion", os ? os->first : -1, os ? os->second : -1});
    for (const auto& [kind, a, b] : census) events.push_back({0, kind, a, b});
    for (const auto& s : combined) {
        const double offset = std::trunc((s.at - base) * 1000);
        events.push_back({std::max<int64_t>(0, int64_t(offset)), s.kind, s.a, s.b});
    }

    pruneExpired();
    if (!makeRoomForReport()) return;

    const auto id = Uuid::random();
    if (!id) return;
    Report report;
    report.id = id->string();
    std::transform(report.id.begin(), report.id.end(), report.id.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    report.trigger = trigger;
    const double now = clock_();
    report.timezone = CaseConfiguration::timezoneID(timeZone_(), now);
    report.events = std::move(events);
    store_->pending.push_back({now, std::move(report)});
    if (saveStore()) sendNext();
    else scheduleRetry(std::nullopt);
}
