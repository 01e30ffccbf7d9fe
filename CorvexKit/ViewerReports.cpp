#include "CorvexKit/ViewerReports.h"

#include "CorvexKit/ControlMessage.h"

#include <algorithm>
#include <cmath>

namespace ViewerExits {

void finish(ViewerExit exit, const ConnectionPtr& connection, const DispatchQueuePtr& queue) {
    if (!connection) return;
    const std::optional<Bytes> frame = ControlMessage(exit).encodedFrame();
    if (!frame) {
        connection->cancel();
        return;
    }
    // The completion holds the connection weakly (a connection keeps its pending completions, so a
    // strong capture would be a cycle); the deadline below holds it strongly for its 0.5 s.
    const std::weak_ptr<Connection> weak = connection;
    connection->send(*frame, [weak](const std::optional<NetError>&) {
        if (const ConnectionPtr c = weak.lock()) c->cancel();
    });
    // A peer that never reads must not keep the connection open: cancelling twice is harmless.
    if (queue) queue->asyncAfter(cancelDeadlineSeconds, [connection] { connection->cancel(); });
}

}  // namespace ViewerExits

namespace ViewerFaultSummaries {

ViewerFaultSummary make(ViewerFault fault, ViewerFaultStage stage, ViewerFaultRoute route, int64_t retries,
                        int64_t link) {
    return ViewerFaultSummary{fault, stage, route, 0, std::clamp<int64_t>(retries, 0, maxRetries), link};
}

bool isValid(const ViewerFaultSummary& s) {
    return s.age >= 0 && s.age <= maxAge && s.retries >= 0 && s.retries <= maxRetries && s.link >= 0 &&
           s.link <= maxLink;
}

}  // namespace ViewerFaultSummaries

void ViewerFaultOutbox::expire(double now) {
    std::erase_if(entries, [now](const auto& item) {
        const double age = now - item.second.at;
        return !(age >= 0 && age <= double(ViewerFaultSummaries::maxAge));
    });
}

void ViewerFaultOutbox::record(const ViewerFaultSummary& summary, const std::string& host, double now) {
    if (!ViewerFaultSummaries::isValid(summary) || host.empty()) return;
    expire(now);
    const auto existing = entries.find(host);
    if (existing != entries.end() && existing->second.summary.link != 0 && summary.link == 0) return;
    if (existing == entries.end() && entries.size() >= capacity) {
        const auto oldest = std::min_element(entries.begin(), entries.end(),
                                             [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        entries.erase(oldest);
    }
    entries[host] = Entry{now, summary};
}

std::optional<ViewerFaultSummary> ViewerFaultOutbox::take(const std::string& host, bool verified, bool requested,
                                                          double now) {
    expire(now);
    if (!verified || !requested) return std::nullopt;
    const auto it = entries.find(host);
    if (it == entries.end()) return std::nullopt;
    ViewerFaultSummary summary = it->second.summary;
    // Expiry above keeps the age within 0...300, so the truncation is in range.
    summary.age = int64_t(std::trunc(now - it->second.at));
    entries.erase(it);
    return summary;
}
