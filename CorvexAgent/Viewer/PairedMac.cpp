#include "CorvexAgent/Viewer/PairedMac.h"
#include "CorvexAgent/Viewer/ViewerDialRoutes.h"

#include "CorvexKit/CVConstants.h"
#include "CorvexKit/NetInfo.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>

namespace {

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    const size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// Seconds between 1970-01-01 and 2001-01-01.
constexpr double referenceOffset = 978307200;

}  // namespace

std::optional<ConnectTarget> ConnectTarget::manual(const std::string& host, const std::string& code) {
    const std::string h = trimmed(host);
    if (h.empty()) return std::nullopt;
    ConnectTarget t;
    t.name = h;
    t.kind = "mac";
    t.endpoint = Endpoint::hostPort(h, CVConstants::port);
    t.code = code;
    t.manualHost = h;
    return t;
}

ConnectTarget PairedMac::target(const std::optional<Endpoint>& nearby, const std::string& code) const {
    std::vector<Endpoint> routes;
    if (nearby) routes.push_back(*nearby);
    for (const auto& h : {manualHost, host}) {
        if (!h || h->empty()) continue;
        const Endpoint e = Endpoint::hostPort(*h, CVConstants::port);
        if (std::find(routes.begin(), routes.end(), e) == routes.end()) routes.push_back(e);
    }
    if (!nearby) {
        routes.push_back(Endpoint::service(name, std::string(CVConstants::bonjourType), "local."));
    }
    ConnectTarget t;
    t.name = name;
    t.kind = kind;
    t.macDeviceID = id;
    t.endpoint = routes.front();
    t.code = code;
    t.alternatives.assign(routes.begin() + 1, routes.end());
    t.pairedKey = pairedKey;
    return t;
}

PairedMac PairedMac::keepingAddresses(const std::optional<PairedMac>& old) const {
    if (!old || old->id != id) return *this;
    PairedMac result = *this;
    if (kind == "mac") result.kind = old->kind;
    if (!host) result.host = old->host;
    if (!manualHost) result.manualHost = old->manualHost ? old->manualHost : legacyTailnetHost(old->host);
    result.pairedKey = pairedKey || old->pairedKey;
    return result;
}

std::optional<std::string> PairedMac::legacyTailnetHost(const std::optional<std::string>& host) {
    if (!host) return std::nullopt;
    // Only an exact address or a name under the tunnel's domain; text that is neither stays behind.
    return NetInfo::isTailscaleAddress(*host) ? host : std::nullopt;
}

double PairedMac::now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() - referenceOffset;
}

ViewerDialRoutes::ViewerDialRoutes(const ConnectTarget& target) : current_(target.endpoint) {
    routes_.push_back(target.endpoint);
    routes_.insert(routes_.end(), target.alternatives.begin(), target.alternatives.end());
    remaining_.assign(routes_.begin() + 1, routes_.end());
}

bool ViewerDialRoutes::advance(const NetError& error, bool transportReady) {
    if (transportReady) return false;
    refusedThisRound_ = refusedThisRound_ || error.is(PosixCode::connectionRefused);
    if (remaining_.empty()) return false;
    bool movable = error.isDns();
    for (PosixCode c : {PosixCode::addressNotAvailable, PosixCode::networkDown, PosixCode::networkUnreachable,
                        PosixCode::timedOut, PosixCode::connectionRefused, PosixCode::hostDown,
                        PosixCode::hostUnreachable}) {
        movable = movable || error.is(c);
    }
    if (!movable) return false;
    current_ = remaining_.front();
    remaining_.erase(remaining_.begin());
    return true;
}

NetError ViewerDialRoutes::reason(const NetError& latest) const {
    if (refusedThisRound_ && !latest.isTls()) return NetError::posix(PosixCode::connectionRefused);
    return latest;
}

void ViewerDialRoutes::beginReconnect() {
    const Endpoint start = lastAuthenticated_ ? *lastAuthenticated_ : routes_.front();
    current_ = start;
    refusedThisRound_ = false;
    remaining_.clear();
    for (const auto& r : routes_) {
        if (!(r == start)) remaining_.push_back(r);
    }
}
