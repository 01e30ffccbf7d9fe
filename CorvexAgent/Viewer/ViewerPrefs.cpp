#include "CorvexAgent/Viewer/ViewerPrefs.h"

#include "CorvexKit/MacHighPerformance.h"
#include "Platform/Core/UserDefaults.h"

#include <algorithm>
#include <cmath>

namespace ViewerPrefs {

std::string_view rawValue(ViewerSessionMode mode) {
    return mode == ViewerSessionMode::standard ? "standard" : "highPerformance";
}

std::string_view rawValue(ViewerQualityPreset preset) {
    switch (preset) {
        case ViewerQualityPreset::automatic: return "auto";
        case ViewerQualityPreset::clarity60: return "clarity60";
        case ViewerQualityPreset::high: return "high";
        case ViewerQualityPreset::eco: return "eco";
    }
    return "auto";
}

ViewerSessionMode mode(const UserDefaults& defaults) {
    return defaults.string(modeKey) == std::optional<std::string>("standard") ? ViewerSessionMode::standard
                                                                               : ViewerSessionMode::highPerformance;
}

void setMode(UserDefaults& defaults, ViewerSessionMode mode) { defaults.setString(modeKey, std::string(rawValue(mode))); }

ViewerQualityPreset quality(const UserDefaults& defaults) {
    const auto stored = defaults.string(qualityKey);
    for (auto p : {ViewerQualityPreset::clarity60, ViewerQualityPreset::high, ViewerQualityPreset::eco}) {
        if (stored && *stored == rawValue(p)) return p;
    }
    return ViewerQualityPreset::automatic;
}

void setQuality(UserDefaults& defaults, ViewerQualityPreset preset) {
    defaults.setString(qualityKey, std::string(rawValue(preset)));
}

bool curtain(const UserDefaults& defaults) { return defaults.boolean(curtainKey).value_or(true); }

std::optional<bool> chroma444Override(const UserDefaults& defaults) { return defaults.boolean(chroma444Key); }

bool forwardShortcuts(const UserDefaults& defaults) { return defaults.boolean(forwardShortcutsKey).value_or(true); }

void setForwardShortcuts(UserDefaults& defaults, bool on) { defaults.setBool(forwardShortcutsKey, on); }

QualityRequest request(ViewerQualityPreset preset, ViewerViewport viewport, bool chroma444, bool expandedLAN, bool retina,
                       const std::vector<std::string>& audioCodecs) {
    const double w = viewport.width, h = viewport.height;
    const double longSide = std::round(h >= w ? h : w);
    const auto edge = int64_t(std::min(std::max(longSide, 960.0), 6144.0));

    QualityRequest q;
    q.adaptive = true;
    q.audioCodecs = audioCodecs;
    if (preset == ViewerQualityPreset::eco) {
        q.maxFPS = 30;
        q.maxLongEdge = int64_t(std::min(std::max(longSide, 960.0), 1920.0));
        q.bitrateMbps = 6.0;
        return q;
    }
    q.maxFPS = preset == ViewerQualityPreset::high ? 120 : 60;
    q.maxLongEdge = edge;
    if (chroma444) q.chroma444 = true;
    const double pixels = w * h;
    if (expandedLAN) {
        q.bitrateMbps = MacHighPerformance::lanBitrateMbps(pixels, q.maxFPS, retina,
                                                           preset == ViewerQualityPreset::clarity60);
        return q;
    }
    double base = 20;
    if (pixels > 0) {
        const double raw = pixels * double(q.maxFPS) * 0.12 / 1000000.0;
        base = std::clamp(std::round(2 * raw) / 2, 10.0, 50.0);
    }
    if (preset != ViewerQualityPreset::automatic) base = std::clamp(base * 1.2, 40.0, 60.0);
    q.bitrateMbps = base;
    return q;
}

}  // namespace ViewerPrefs

void ViewerLANBudget::observe(bool local, std::optional<double> rtt, int64_t flushes) {
    if (!local || flushes != 0) {
        healthySamples = 0;
        expanded = false;
    } else if (!rtt || *rtt < 0 || !std::isfinite(*rtt)) {
        healthySamples = 0;
    } else if (*rtt > 0.045) {
        healthySamples = 0;
        expanded = false;
    } else if (*rtt > 0.020) {
        healthySamples = 0;
    } else {
        healthySamples = std::min(healthySamples + 1, 3);
        if (healthySamples == 3) expanded = true;
    }
}
