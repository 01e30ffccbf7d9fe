#pragma once
// The viewer's remembered wishes (session mode, quality preset, curtain, 4:4:4, and whether the
// session window sends Super shortcuts to the remote), the quality request a session builds from
// them and its window, and the LAN budget that lets a session on a direct local network ask for more. Settings are read afresh on every call, so a change made in the
// Settings page applies to the next request. Pure apart from the settings reads; any queue.

#include "CorvexKit/MediaMessages.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class UserDefaults;

// In menu order.
enum class ViewerSessionMode { highPerformance, standard };
// In menu order. `automatic` is stored as "auto".
enum class ViewerQualityPreset { automatic, clarity60, high, eco };

struct ViewerViewport {
    double width = 2560;  // pixels
    double height = 1440;
    bool operator==(const ViewerViewport&) const = default;
};

namespace ViewerPrefs {

inline constexpr const char* modeKey = "viewer.mode";
inline constexpr const char* qualityKey = "viewer.quality";
inline constexpr const char* curtainKey = "viewer.curtain";
inline constexpr const char* chroma444Key = "viewer.chroma444";
inline constexpr const char* forwardShortcutsKey = "viewer.forwardShortcuts";

std::string_view rawValue(ViewerSessionMode mode);
std::string_view rawValue(ViewerQualityPreset preset);

// Only a stored "standard" reads as standard.
ViewerSessionMode mode(const UserDefaults& defaults);
void setMode(UserDefaults& defaults, ViewerSessionMode mode);
// An unknown or missing value reads as automatic.
ViewerQualityPreset quality(const UserDefaults& defaults);
void setQuality(UserDefaults& defaults, ViewerQualityPreset preset);
// True unless a Boolean false is stored.
bool curtain(const UserDefaults& defaults);
// Nothing unless a Boolean is stored: the hardware probe then decides.
std::optional<bool> chroma444Override(const UserDefaults& defaults);
// True unless a Boolean false is stored.
bool forwardShortcuts(const UserDefaults& defaults);
void setForwardShortcuts(UserDefaults& defaults, bool on);

// The request for a preset, a viewport in pixels and the three switches.
QualityRequest request(ViewerQualityPreset preset, ViewerViewport viewportPixels, bool chroma444, bool expandedLAN,
                       bool retina, const std::vector<std::string>& audioCodecs);

}  // namespace ViewerPrefs

// Three healthy one-second samples in a row (direct path, video flowing, no flush, round trip at most
// 20 ms) switch the LAN budget on; a round trip over 45 ms, a flush or leaving the direct path switch
// it off. Owned by one session, used on its network queue.
struct ViewerLANBudget {
    int healthySamples = 0;
    bool expanded = false;

    void observe(bool local, std::optional<double> rtt, int64_t flushes);
    bool operator==(const ViewerLANBudget&) const = default;
};
