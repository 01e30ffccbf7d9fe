#pragma once
// How long and how quickly the host retries getting a capture going, and what a capture error means
// for the session. A pure value kept by the host session on its queue; it holds no timers. Times are
// seconds of system uptime, read by the session from its queue's clock.

#include "Platform/Media/CaptureStreamError.h"

#include <cstdint>
#include <optional>

struct CaptureRecoveryPolicy {
    // Numbered as stored.
    enum class FailureDisposition : int {
        retry = 0,             // transient: try again while the budget lasts
        permissionDenied = 1,  // capturing the screen is not permitted: report recording denied
        userStopped = 2,       // the user stopped sharing: end the session as ended by the host
        fatal = 3,             // no retry will help: report a capture failure
        targetRemoved = 4,     // our own display went away as asked: no failure, capture moves on
    };

    std::optional<double> startedAt;
    std::optional<double> deadline;
    int retryCount = 0;
    bool hasProducedFrame = false;

    // The wait before the next retry (0.25 s, 0.5 s, then 1 s), or none when no retry fits strictly
    // before the deadline. Grants count towards retryCount.
    [[nodiscard]] std::optional<double> nextRetryDelay(double now);

    // Opens the retry budget unless one is open: 10 s once this session has produced a frame (a lost
    // capture deserves longer), 6 s for the first start.
    void openBudgetIfNeeded(double now);
    // The first accepted frame of an attempt closes the budget.
    void closeBudgetOnAcceptedFrame();

    [[nodiscard]] static FailureDisposition disposition(const CaptureStreamError& error);
};
