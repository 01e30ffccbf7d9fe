#pragma once
// The host session's bookkeeping of quality changes to a running capture: which online size or
// frame-rate change and which bitrate change are current, the viewer's latest request, and whether a
// change is in flight or waiting. A value kept and used on the session's queue ("corvex.server").

#include "CorvexKit/MediaMessages.h"

#include <cstdint>
#include <optional>

struct CaptureQualityChanges {
    int64_t operation = 0;        // latest online size/frame-rate change; a completion counts while current
    int64_t bitrateRevision = 0;  // latest bitrate change; a failed one acts only while current
    std::optional<QualityRequest> requested;
    bool updating = false;  // an online change is in flight; a second one never starts meanwhile
    bool pending = false;   // a request waits until nothing is in flight and no display change runs

    // A new capture attempt: earlier completions no longer count and nothing is in flight.
    void captureStarted() {
        ++operation;
        ++bitrateRevision;
        updating = false;
        pending = false;
    }
};
