#include "Platform/X11/ModeTimings.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kHorizontalBlank = 160;        // pixels
constexpr int kHorizontalFrontPorch = 48;
constexpr int kHorizontalSync = 32;
constexpr double kMinimumVerticalBlankMicroseconds = 460;
constexpr int kVerticalFrontPorch = 3;       // lines
constexpr int kMinimumVerticalBackPorch = 6;
constexpr uint64_t kClockStep = 250'000;     // Hz

// The vertical sync width encodes the aspect ratio; shapes outside the standard ones use 10 lines.
int verticalSyncLines(int width, int height)
{
    auto is = [&](int w, int h) { return int64_t(width) * h == int64_t(height) * w; };
    if (is(4, 3)) return 4;
    if (is(16, 9)) return 5;
    if (is(16, 10)) return 6;
    if (is(5, 4) || is(15, 9)) return 7;
    return 10;
}

}  // namespace

double ModeTimings::refreshHz() const
{
    if (hTotal <= 0 || vTotal <= 0) return 0;
    return double(dotClock) / (double(hTotal) * double(vTotal));
}

ModeTimings ModeTimings::reducedBlanking(int width, int height, double refreshHz)
{
    if (!(refreshHz >= 1 && refreshHz <= 480)) refreshHz = 60;
    ModeTimings t;
    t.width = width;
    t.height = height;
    t.hSyncStart = width + kHorizontalFrontPorch;
    t.hSyncEnd = t.hSyncStart + kHorizontalSync;
    t.hTotal = width + kHorizontalBlank;

    const int sync = verticalSyncLines(width, height);
    const double linePeriodMicroseconds = (1e6 / refreshHz - kMinimumVerticalBlankMicroseconds) / std::max(height, 1);
    int blankLines = linePeriodMicroseconds > 0 ? int(kMinimumVerticalBlankMicroseconds / linePeriodMicroseconds) + 1 : 0;
    blankLines = std::max(blankLines, kVerticalFrontPorch + sync + kMinimumVerticalBackPorch);
    t.vSyncStart = height + kVerticalFrontPorch;
    t.vSyncEnd = t.vSyncStart + sync;
    t.vTotal = height + blankLines;

    const double clock = refreshHz * double(t.hTotal) * double(t.vTotal);
    t.dotClock = std::max<uint64_t>(kClockStep, uint64_t(clock / double(kClockStep)) * kClockStep);
    return t;
}
