#pragma once
// When a touch-screen viewer creates or rebuilds the virtual desktop behind its window: only once
// the window has settled (a debounced resize) and its shape really changed, and automatically only
// on screens where a desktop of their own shape pays off. Nothing in this program calls them yet.
// Pure values; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace VirtualDisplayResizePolicy {
inline constexpr double stabilitySeconds = 1.0;
inline constexpr uint64_t stabilityNanoseconds = 1000000000;
inline constexpr double aspectThreshold = 0.03;

bool aspectNeedsRebuild(double remoteAspect, double targetAspect, double threshold = aspectThreshold);
}  // namespace VirtualDisplayResizePolicy

// The client schedules on every resize and asks shouldFire after stabilitySeconds; a newer
// schedule or a cancel makes older generations stale.
struct VirtualDisplayResizeDebouncer {
    uint64_t generation = 0;  // wraps around; only equality matters
    std::optional<double> pendingWidth;
    std::optional<double> pendingHeight;

    uint64_t schedule(double width, double height);
    void cancel();
    void acknowledgeFired(uint64_t firedGeneration);
    bool shouldFire(uint64_t firedGeneration, double currentWidth, double currentHeight, double remoteAspect,
                    double targetAspect, double sizeEpsilon) const;
};

namespace VirtualDisplaySessionPolicy {

// The user's auto-create switch in the settings, and its default.
inline constexpr std::string_view autoCreateStorageKey = "virtualDisplay.autoCreate";
inline constexpr bool autoCreateDefaultEnabled = true;

enum class ClientScreen { iPad, iPhoneDuoInner, iPhoneDuoOuter, iPhone, other };

ClientScreen clientScreen(bool isPad, bool isDuoInner, bool isDuoOuter);
bool shouldAutoCreateVirtualDisplay(ClientScreen client, bool autoEnabled, bool virtualDisplayAlreadyActive,
                                    bool userDisabledThisSession);

}  // namespace VirtualDisplaySessionPolicy
