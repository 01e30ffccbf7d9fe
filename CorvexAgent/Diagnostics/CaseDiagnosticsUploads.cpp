// The upload queue of CaseDiagnostics: the "uploads.json" store, sending, retries, crash import and
// the consent switch (all on the diagnostics queue unless said otherwise).
#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"

#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Net/HttpClient.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

using Json = nlohmann::json;

namespace {

constexpr size_t kMaxPending = 48;
constexpr double kExpiry = 604800;           // seven days, for pending reports and remembered crashes
constexpr size_t kMaxSeenCrashes = 256;
constexpr double kMaxServerDelay = 86400;    // a server's "Retry-After" is honoured up to one day
constexpr double kCrashImportRepeat = 60;    // the system may finish writing a report after we start
constexpr double kReferenceDate = 978307200; // 2001-01-01 00:00:00 UTC: the stored dates count from it
constexpr double kRequestTimeout = 60;

std::string hexText(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Json eventJson(const CaseDiagnostics::Event& e) { return {{"t", e.t}, {"kind", e.kind}, {"a", e.a}, {"b", e.b}}; }

Json reportJson(const CaseDiagnostics::Report& r) {
    Json events = Json::array();
    for (const auto& e : r.events) events.push_back(eventJson(e));
    Json j = {{"id", r.id}, {"trigger", r.trigger}, {"events", events}};
    if (r.timezone) j["timezone"] = *r.timezone;
    if (r.crash) j["crash"] = Json::parse(r.crash->toJson());
    return j;
}

template <typename T>
bool read(const Json& j, const char* key, T& out) {
    const auto it = j.find(key);
    if (it == j.end()) return false;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        if (!it->is_number_integer()) return false;
    } else {
        if (!it->is_number()) return false;
    }
    out = it->get<T>();
    return true;
}

std::optional<CaseDiagnostics::Report> reportFrom(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    CaseDiagnostics::Report r;
    if (!read(j, "id", r.id) || !read(j, "trigger", r.trigger)) return std::nullopt;
    if (j.contains("timezone")) {
        std::string zone;
        if (!read(j, "timezone", zone)) return std::nullopt;
        r.timezone = zone;
    }
    const auto events = j.find("events");
    if (events == j.end() || !events->is_array()) return std::nullopt;
    for (const auto& e : *events) {
        CaseDiagnostics::Event event;
        if (!e.is_object() || !read(e, "t", event.t) || !read(e, "kind", event.kind) || !read(e, "a", event.a) ||
            !read(e, "b", event.b)) {
            return std::nullopt;
        }
        r.events.push_back(std::move(event));
    }
    if (const auto crash = j.find("crash"); crash != j.end()) {
        r.crash = NativeCrashDetail::fromJson(crash->dump());
        if (!r.crash) return std::nullopt;
    }
    return r;
}

std::string storeJson(const CaseDiagnostics::Store& store) {
    Json pending = Json::array();
    for (const auto& q : store.pending) pending.push_back({{"created", q.created - kReferenceDate}, {"report", reportJson(q.report)}});
    Json j = {{"token", store.token}, {"pending", pending}};
    if (store.crashCoverageStart) j["crashCoverageStart"] = *store.crashCoverageStart - kReferenceDate;
    if (store.seenCrashes) {
        Json seen = Json::object();
        for (const auto& [id, date] : *store.seenCrashes) seen[id] = date - kReferenceDate;
        j["seenCrashes"] = seen;
    }
    return j.dump();
}

std::optional<CaseDiagnostics::Store> storeFrom(const std::string& text) {
    Json j;
    try {
        j = Json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    CaseDiagnostics::Store store;
    if (!read(j, "token", store.token)) return std::nullopt;
    const auto pending = j.find("pending");
    if (pending == j.end() || !pending->is_array()) return std::nullopt;
    for (const auto& q : *pending) {
        double created = 0;
        if (!q.is_object() || !read(q, "created", created) || !q.contains("report")) return std::nullopt;
        auto report = reportFrom(q["report"]);
        if (!report) return std::nullopt;
        store.pending.push_back({created + kReferenceDate, std::move(*report)});
    }
    if (j.contains("crashCoverageStart")) {
        double start = 0;
        if (!read(j, "crashCoverageStart", start)) return std::nullopt;
        store.crashCoverageStart = start + kReferenceDate;
    }
    if (const auto seen = j.find("seenCrashes"); seen != j.end()) {
        if (!seen->is_object()) return std::nullopt;
        std::map<std::string, double> table;
        for (const auto& [id, date] : seen->items()) {
            if (!date.is_number()) return std::nullopt;
            table[id] = date.get<double>() + kReferenceDate;
        }
        store.seenCrashes = std::move(table);
    }
    return store;
}

}  // namespace

std::string CaseDiagnostics::Report::toJson() const { return reportJson(*this).dump(); }

std::optional<double> CaseDiagnostics::parseRetryAfter(const std::string& value) {
    // A plain decimal number only: "120", "1.5". Dates, signs of life like "inf" or hex are not numbers here.
    if (value.empty()) return std::nullopt;
    size_t at = 0;
    if (value[at] == '+' || value[at] == '-') ++at;
    bool digits = false, dot = false;
    for (; at < value.size(); ++at) {
        const char c = value[at];
        if (c >= '0' && c <= '9') digits = true;
        else if (c == '.' && !dot) dot = true;
        else return std::nullopt;
    }
    if (!digits) return std::nullopt;
    return std::strtod(value.c_str(), nullptr);
}

std::string CaseDiagnostics::crashReportID(const std::string& token, const Uuid& incident) {
    const std::string text = token + incident.string();
    const auto digest = Crypto::sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Uuid id;
    std::copy_n(digest.begin(), 16, id.bytes.begin());
    id.bytes[6] = uint8_t((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = uint8_t((id.bytes[8] & 0x3F) | 0x80);
    std::string out = id.string();
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool CaseDiagnostics::loadStore() {
    if (store_) return true;
    const std::string path = storePath();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        const auto random = Crypto::randomBytes(32);
        if (!random) return false;
        store_ = Store{hexText(*random), {}, std::nullopt, std::nullopt};
        return true;
    }
    const auto text = AtomicFile::read(path, 8u << 20);
    auto store = text ? storeFrom(*text) : std::nullopt;
    if (!store) {
        // The file stays as it is (it may be repaired or removed); say so once per run, never its contents.
        static bool told = false;
        if (!told) {
            told = true;
            Log::error("Diagnostics", "The diagnostics queue file cannot be read; no reports are queued until it is removed");
        }
        return false;
    }
    store_ = std::move(store);
    return true;
}

bool CaseDiagnostics::saveStore() {
    if (!store_) return false;
    if (!AtomicFile::ensureDirectory(directory_, 0700)) return false;
    if (!AtomicFile::write(storePath(), storeJson(*store_), 0600)) return false;
    return ::chmod(storePath().c_str(), 0600) == 0;
}

void CaseDiagnostics::deleteStoreFile() { (void)AtomicFile::remove(storePath()); }

void CaseDiagnostics::pruneExpired() {
    if (!store_) return;
    const double cutoff = clock_() - kExpiry;
    auto& pending = store_->pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const Queued& q) { return q.created <= cutoff && q.report.id != sendingID_; }),
                  pending.end());
}

bool CaseDiagnostics::makeRoomForReport() {
    auto& pending = store_->pending;
    if (pending.size() < kMaxPending) return true;
    // Crash reports are never pushed out by other reports, nor is the one in flight.
    const auto victim = std::find_if(pending.begin(), pending.end(),
                                     [&](const Queued& q) { return q.report.id != sendingID_ && !q.report.crash; });
    if (victim == pending.end()) return false;
    pending.erase(victim);
    return true;
}

void CaseDiagnostics::sendNext() {
    if (!enabledTest()) return;
    if (task_ || retryWork_) return;
    if (!loadStore()) {
        scheduleRetry(std::nullopt);
        return;
    }
    const size_t before = store_->pending.size();
    pruneExpired();
    if (store_->pending.empty()) {
        if (store_->pending.size() != before) (void)saveStore();
        return;
    }
    // Nothing is sent that is not on disk.
    if (!saveStore()) {
        scheduleRetry(std::nullopt);
        return;
    }
    const Report& report = store_->pending.front().report;
    HttpRequest request;
    request.method = "POST";
    request.url = configuration_->url;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + store_->token}};
    request.body = [&] {
        const std::string body = report.toJson();
        return Bytes(body.begin(), body.end());
    }();
    request.timeoutSeconds = std::min(kRequestTimeout, DiagnosticTransport::resourceTimeout);
    request.idleTimeoutSeconds = DiagnosticTransport::requestTimeout;
    const std::string id = report.id;
    sendingID_ = id;
    if (!session_) {
        // A build without a transport behaves like one without a network.
        sendingID_.reset();
        scheduleRetry(std::nullopt);
        return;
    }
    task_ = session_->send(std::move(request), queue_, [weakSelf = weak(), id](HttpResult result) {
        if (auto self = weakSelf.lock()) self->uploadFinished(id, result);
    });
}

void CaseDiagnostics::uploadFinished(const std::string& id, const HttpResult& result) {
    if (!enabledTest()) return;
    if (!sendingID_ || *sendingID_ != id) return;  // a stale answer
    task_.reset();
    sendingID_.reset();
    const std::optional<int> status = result.response ? std::optional<int>(result.response->status) : std::nullopt;
    std::optional<std::string> receipt;
    if (result.response && !result.response->body.empty()) {
        try {
            const auto reply = Json::parse(result.response->body.begin(), result.response->body.end());
            if (reply.is_object() && reply.contains("receipt") && reply["receipt"].is_string()) receipt = reply["receipt"].get<std::string>();
        } catch (const std::exception&) {
        }
    }
    const bool accepted = status == 200 && receipt == id;
    const bool refused = status == 400 || status == 409 || status == 413 || status == 415 || status == 422;
    if (accepted || refused) {
        auto& pending = store_->pending;
        pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const Queued& q) { return q.report.id == id; }),
                      pending.end());
        attempts_ = 0;
        (void)saveStore();
        sendNext();
        return;
    }
    std::optional<double> serverDelay;
    if (result.response) {
        if (const auto header = result.response->header("Retry-After")) serverDelay = parseRetryAfter(*header);
    }
    scheduleRetry(serverDelay);
}

void CaseDiagnostics::scheduleRetry(std::optional<double> serverDelay) {
    if (!enabledTest() || retryWork_) return;
    const size_t last = retryDelays_.size() - 1;
    const double step = retryDelays_[std::min(attempts_, last)];
    attempts_ = std::min(last, attempts_ + 1);
    const double server = serverDelay && std::isfinite(*serverDelay) ? std::min(*serverDelay, kMaxServerDelay) : 0;
    retryWork_ = queue_->asyncAfter(std::max(step, server), [weakSelf = weak()] {
        auto self = weakSelf.lock();
        if (!self) return;
        self->retryWork_.reset();
        self->sendNext();
    });
}

void CaseDiagnostics::scheduleCrashImport() {
    if (!nativeCrashReports_ || !enabledTest()) return;
    if (!loadStore()) return;
    double since = 0;
    if (store_->crashCoverageStart) {
        since = *store_->crashCoverageStart;
    } else {
        // A fresh store (first launch, or consent newly given) covers crashes from now on only.
        since = clock_();
        store_->crashCoverageStart = since;
        if (!saveStore()) return;
    }
    const std::string token = store_->token;
    auto run = [weakSelf = weak(), since, token] {
        auto self = weakSelf.lock();
        if (!self || !self->enabledTest()) return;
        const double now = self->clock_();
        auto records = self->nativeCrashReports_->recent(since, now);
        // Reports older than the window can never be imported again; our own files among them go.
        self->nativeCrashReports_->removeExpired(now);
        self->queue_->async([weakSelf, token, records = std::move(records)] {
            auto self = weakSelf.lock();
            if (!self || !self->enabledTest()) return;
            // A store reset meanwhile (consent withdrawn and given again) has a new token.
            if (!self->loadStore() || self->store_->token != token) return;
            for (const auto& record : records) self->importCrash(record);
        });
    };
    backgroundQueue_->async(run);
    backgroundQueue_->asyncAfter(kCrashImportRepeat, run);
}

void CaseDiagnostics::importCrash(const NativeCrashRecord& record) {
    const std::string id = crashReportID(store_->token, record.incident);
    const double now = clock_();
    std::map<std::string, double> seen = store_->seenCrashes.value_or(std::map<std::string, double>{});
    for (auto it = seen.begin(); it != seen.end();) {
        it = it->second < now - kExpiry ? seen.erase(it) : std::next(it);
    }
    if (seen.count(id)) return;
    pruneExpired();
    if (!makeRoomForReport()) return;

    Report report;
    report.id = id;
    report.trigger = "nativeCrash";
    report.events.push_back({0, "appBuild", record.build, 5});
    report.events.push_back({0, "hostModel", record.model.first, record.model.second});
    if (record.os) report.events.push_back({0, "osVersion", record.os->first, record.os->second});
    report.crash = record.detail;
    store_->pending.push_back({record.date, std::move(report)});

    if (seen.size() >= kMaxSeenCrashes) {
        const auto oldest = std::min_element(seen.begin(), seen.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
        seen.erase(oldest);
    }
    seen[id] = now;
    store_->seenCrashes = std::move(seen);
    if (saveStore()) sendNext();
    else scheduleRetry(std::nullopt);
}

void CaseDiagnostics::sharingPreferenceChanged() {
    if (!configuration_ || !configuration_->requiresSharingPreference) return;
    queue_->sync([this] {
        if (enabledTest()) {
            scheduleCrashImport();
            sendNext();
            return;
        }
        if (retryWork_) retryWork_->cancel();
        retryWork_.reset();
        if (task_) task_->cancel();
        task_.reset();
        sendingID_.reset();
        attempts_ = 0;
        samples_.clear();
        performanceSamples_.clear();
        lastIncident_.clear();
        previousCPU_.reset();
        store_.reset();
        deleteStoreFile();
    });
}

std::optional<std::string> CaseDiagnostics::installationTokenForUsage() {
    if (!configuration_ || !configuration_->requiresSharingPreference) return std::nullopt;
    std::optional<std::string> token;
    queue_->sync([&] {
        if (!defaults_->boolean(DiagnosticsConsent::shareKey).value_or(false)) return;
        if (loadStore() && saveStore()) token = store_->token;
    });
    return token;
}
