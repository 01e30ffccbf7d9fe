#pragma once
// The video bitrate pair the host session hands to the encoder: the target average and the most the
// viewer's link may carry. A plain value, copied freely between the session and capture queues.

#include <cstdint>

struct EncoderBitrate {
    double averageMbps = 0;  // target average, Mbit/s
    double budgetMbps = 0;   // ceiling of the viewer's request, Mbit/s

    // The encoder's one-second data-rate limit in bytes: min(budget, max(1.25 × average, 60)) Mbit/s
    // with 50 % headroom. The 60 Mbit/s floor keeps key frames of a low-rate stream from being starved.
    int64_t peakBytesPerSecond() const {
        return static_cast<int64_t>(peakMbps() * 1.5 * 1'000'000.0 * 0.125);
    }

    // The raised average used for one sharper key frame of a still screen: at most 1.8 × average and
    // never above the peak's own rate.
    double refinementMbps() const {
        const double raised = 1.8 * averageMbps;
        const double ceiling = 1.5 * peakMbps();
        return raised < ceiling ? raised : ceiling;
    }

    friend bool operator==(const EncoderBitrate&, const EncoderBitrate&) = default;

private:
    double peakMbps() const {
        const double floorMbps = 1.25 * averageMbps > 60 ? 1.25 * averageMbps : 60;
        return budgetMbps < floorMbps ? budgetMbps : floorMbps;
    }
};
