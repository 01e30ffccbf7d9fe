#pragma once
// Why a host session ended. The raw values are recorded by diagnostics and usage telemetry, so the
// numbering never changes.

#include <optional>

enum class CaseControlEnd : int {
    peerClosed = 0,
    transportFailure = 1,
    corrupt = 2,
    cancelled = 3,
    hostStop = 4,
    heartbeatTimeout = 5,
    other = 6,
    viewerStop = 7,
    viewerSuspended = 8,
    viewerReconfigured = 9,
};

inline std::optional<CaseControlEnd> caseControlEndFromRaw(int raw) {
    if (raw < 0 || raw > 9) return std::nullopt;
    return static_cast<CaseControlEnd>(raw);
}

// The drop code of a media connection's end: 0 without an error or for a cancellation, else 1.
inline int mediaErrorCode(bool hasError, bool isCancellation) { return !hasError || isCancellation ? 0 : 1; }
