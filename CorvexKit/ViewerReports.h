#pragma once
// The viewer's two reports to the host: the exit message it sends as the last message before it
// closes a session on its own ("viewerExit1"), and summaries of an earlier failed session that it
// keeps per host until a verified connection to that host asks for them ("viewerFault1").
// The records themselves are in ViewerReportMessages.h.

#include "CorvexKit/ViewerReportMessages.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/Connection.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ViewerExits {

inline constexpr std::string_view feature = "viewerExit1";
// However the send goes, the connection is cancelled at the latest this long after finish().
inline constexpr double cancelDeadlineSeconds = 0.5;

// Sends `exit` as the last message on the control connection and cancels the connection once the
// send has been processed, or after 0.5 s on `queue` (the viewer's network queue) when the send
// never completes. When the message cannot be encoded the connection is cancelled at once.
void finish(ViewerExit exit, const ConnectionPtr& connection, const DispatchQueuePtr& queue);

}  // namespace ViewerExits

namespace ViewerFaultSummaries {

inline constexpr std::string_view feature = "viewerFault1";
inline constexpr int64_t maxAge = 300;
inline constexpr int64_t maxRetries = 63;
inline constexpr int64_t maxLink = 2147483647;

// A fresh summary: age 0, retries clamped to 0...63.
ViewerFaultSummary make(ViewerFault fault, ViewerFaultStage stage, ViewerFaultRoute route, int64_t retries,
                        int64_t link);
// Age 0...300, retries 0...63, link 0...2^31-1. Receivers check it; decoding does not.
bool isValid(const ViewerFaultSummary& summary);

}  // namespace ViewerFaultSummaries

// Summaries waiting for delivery, one per host, at most 8, each for at most 300 s. A plain value
// owned (and persisted or not) by its holder; times are seconds on the holder's clock.
struct ViewerFaultOutbox {
    struct Entry {
        double at = 0;
        ViewerFaultSummary summary;
    };
    static constexpr size_t capacity = 8;

    std::map<std::string, Entry> entries;

    // Keeps a valid summary for a non-empty host. A summary the host can join to its diagnostics
    // (link != 0) is not replaced by one it cannot.
    void record(const ViewerFaultSummary& summary, const std::string& host, double now);
    // The host's summary with its age filled in, only for a verified connection whose host asked
    // for reports; otherwise the entry stays for later.
    std::optional<ViewerFaultSummary> take(const std::string& host, bool verified, bool requested, double now);

private:
    void expire(double now);
};
