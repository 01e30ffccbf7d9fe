#pragma once
// ModeTimings: the video timings of a mode we define ourselves (our virtual display on a spare output).
// Nothing watches the signal, but the driver still checks a mode's shape and clock, so the timings follow
// the VESA reduced-blanking formula that real monitors accept. Pure: tested without a server.

#include <cstdint>

struct ModeTimings {
    int width = 0;
    int height = 0;
    int hSyncStart = 0;
    int hSyncEnd = 0;
    int hTotal = 0;
    int vSyncStart = 0;
    int vSyncEnd = 0;
    int vTotal = 0;
    uint64_t dotClock = 0;   // Hz, a multiple of 250 kHz

    double refreshHz() const;

    // Reduced-blanking timings for width×height at about refreshHz (a rate outside 1–480 Hz means 60).
    static ModeTimings reducedBlanking(int width, int height, double refreshHz);
};
