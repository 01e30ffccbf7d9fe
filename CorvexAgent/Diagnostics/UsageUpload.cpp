// UsageTelemetry's uploads: one day record per request, oldest first, until the endpoint has
// accepted the current counts of every day. Runs on the service queue only.

#include "CorvexAgent/Diagnostics/UsageTelemetry.h"

#include "CorvexAgent/Diagnostics/CaseConfiguration.h"
#include "CorvexKit/Uuid.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace {

constexpr double pauseAfterLastDay = 300;
constexpr int maxBackoffStep = 7;
// The request allows 60 seconds, within the transport's own limits (15 s without progress, 25 s in all).
constexpr double requestTimeout = 60;

// {"ok": true} and nothing else counts as the endpoint's acceptance of a 200 reply; other members
// are ignored.
bool replyAccepted(const Bytes& body) {
    if (body.empty()) return false;
    const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return false;
    const auto ok = json.find("ok");
    return ok != json.end() && ok->is_boolean() && ok->get<bool>();
}

// Header names compare without regard to case.
std::optional<std::string> headerValue(const HttpResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

// A whole decimal number of seconds (optional sign, digits only); HTTP dates and anything else are
// not read. Parsed as a double so that any length saturates instead of overflowing.
std::optional<double> usageRetryAfterSeconds(const std::string& value) {
    size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    if (i == value.size()) return std::nullopt;
    double seconds = 0;
    for (; i < value.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(value[i]))) return std::nullopt;
        seconds = seconds * 10 + (value[i] - '0');
    }
    return negative ? -seconds : seconds;
}

void UsageTelemetry::sendNext() {
    if (!started_ || !config_.enabled() || shuttingDown_ || diskDirty_ || task_) return;
    if (!(config_.clock() >= maySendAfter_)) return;
    if (!config_.session || config_.endpoint.empty()) return;

    // The map is ordered by key text: older dates first, then the zone labels of one date.
    const auto pending = std::find_if(ledger_.days.begin(), ledger_.days.end(), [](const auto& entry) {
        return entry.second.snapshot() != entry.second.acknowledged;
    });
    if (pending == ledger_.days.end()) return;
    const std::string dayKey = pending->first;
    const UsageSnapshot snapshot = pending->second.snapshot();

    const auto token = config_.token();
    if (!token) return;  // the next checkpoint asks again

    HttpRequest request;
    request.method = "POST";
    request.url = config_.endpoint;
    request.timeoutSeconds = std::min(requestTimeout, DiagnosticTransport::resourceTimeout);
    request.idleTimeoutSeconds = DiagnosticTransport::requestTimeout;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}};
    const std::string body = snapshot.json();
    request.body.assign(body.begin(), body.end());

    const auto id = Uuid::random();
    if (!id) return;
    const std::string uploadID = id->string();
    sendingID_ = uploadID;
    std::weak_ptr<UsageTelemetry> weak = weak_from_this();
    task_ = config_.session->send(std::move(request), queue_, [weak, uploadID, snapshot, dayKey](HttpResult result) {
        if (auto self = weak.lock()) self->handleReply(uploadID, snapshot, dayKey, result);
    });
}

void UsageTelemetry::handleReply(const std::string& uploadID, const UsageSnapshot& sent, const std::string& dayKey,
                                 const HttpResult& result) {
    // Replies of uploads cancelled by a consent change carry an id that is no longer current.
    if (sendingID_ != uploadID) return;
    sendingID_.reset();
    task_.reset();
    if (!config_.enabled() || shuttingDown_) return;

    bool accepted = false;
    const HttpResponse* response = result.response && result.transportError.empty() && !result.cancelled
                                       ? &*result.response
                                       : nullptr;
    if (response) {
        const int status = response->status;
        if (status == 200) {
            accepted = replyAccepted(response->body);
        } else if (status >= 400 && status <= 499) {
            // A refusal other than "try later" means the endpoint will never take these counts.
            accepted = status != 408 && status != 425 && status != 429;
        }
    }

    if (accepted) {
        if (auto it = ledger_.days.find(dayKey); it != ledger_.days.end()) it->second.acknowledged = sent;
        diskDirty_ = true;
        save();
        retryCount_ = 0;
        const bool morePending = std::any_of(ledger_.days.begin(), ledger_.days.end(), [&](const auto& entry) {
            return entry.first != dayKey && entry.second.snapshot() != entry.second.acknowledged;
        });
        maySendAfter_ = config_.clock() + (morePending ? 0 : pauseAfterLastDay);
        sendNext();
        return;
    }

    const int n = std::min(retryCount_ + 1, maxBackoffStep);
    retryCount_ = n;
    double delay = 30.0 * double(1 << (n - 1));
    if (response) {
        if (const auto header = headerValue(*response, "Retry-After")) {
            if (const auto seconds = usageRetryAfterSeconds(*header)) delay = std::max(delay, *seconds);
        }
    }
    // The retry starts at the first checkpoint at or after this time.
    maySendAfter_ = config_.clock() + delay;
}
