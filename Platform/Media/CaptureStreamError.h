#pragma once
// The error a screen or audio capture backend reports: a domain and a numeric code, plus a text for
// logs and the capture-failure detail. The host classifies it by code (CaptureRecoveryPolicy), so
// every backend maps its own failures onto the codes below in one place (its .cpp), by meaning:
//
//   X server display or output gone, capture region no longer on the root  -> noCaptureSource (retry)
//   MIT-SHM segment or XDamage set-up failed                               -> failedToStart (retry)
//   screen reconfigured under a running stream (root size changed)         -> systemStoppedStream (retry)
//   X connection lost (server died or closed us)                           -> applicationConnectionInvalid (fatal)
//   display list unreadable (RandR query failed)                           -> noDisplayList (retry)
//   missing X extension (no MIT-SHM, XDamage or XFixes)                    -> missingEntitlements (fatal)
//   bad stream size or frame interval                                      -> invalidParameter (fatal)
//   our own virtual display removed because this program asked for it      -> targetRemoved (no failure)

#include <cstdint>
#include <string>
#include <utility>

enum class CaptureStreamCode : int32_t {
    userDeclined = -3801,
    failedToStart = -3802,
    missingEntitlements = -3803,
    applicationConnectionInvalid = -3804,
    applicationConnectionInterrupted = -3805,
    noMatchingApplicationContext = -3806,
    attemptToStartStreamState = -3807,
    attemptToStopStreamState = -3808,
    attemptToUpdateFilterState = -3809,
    attemptToConfigureState = -3810,
    internalError = -3811,
    invalidParameter = -3812,
    noWindowList = -3813,
    noDisplayList = -3814,
    noCaptureSource = -3815,
    removingStream = -3816,
    userStopped = -3817,
    systemStoppedStream = -3821,
    // The stream's display was taken away as this program asked (a switch to the standard mode, the
    // display made again at a new size): the stream ended as expected.
    targetRemoved = -3890,
};

struct CaptureStreamError {
    // The stream error domain of our capture backends; errors of any other domain are not theirs.
    static constexpr const char* kDomain = "app.orvane.capture.stream";

    std::string domain;
    int32_t code = 0;
    std::string description;

    static CaptureStreamError make(CaptureStreamCode c, std::string text) {
        return CaptureStreamError{kDomain, static_cast<int32_t>(c), std::move(text)};
    }
    bool is(CaptureStreamCode c) const { return domain == kDomain && code == static_cast<int32_t>(c); }
};
