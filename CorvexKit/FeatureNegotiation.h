#pragma once
// Optional protocol features: a viewer lists the keys it implements in hello.features, the host
// answers the subset it supports in the viewer's order, and each optional behaviour is switched on
// only when its key was answered. Also the small session policies both roles compute from the
// answered keys. All pure; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using FeatureList = std::vector<std::string>;

namespace AgentFeatureNegotiation {

// The host's supported keys, in its order.
const FeatureList& supported();

// The viewer's keys that are also supported, in the viewer's order and with its repetitions.
// No list from the viewer gives no list (not an empty one).
std::optional<FeatureList> negotiate(const std::optional<FeatureList>& clientFeatures, const FeatureList& supported);

// Whether an (optional) answered list holds `key`; an absent list holds nothing.
bool contains(const std::optional<FeatureList>& features, std::string_view key);

}  // namespace AgentFeatureNegotiation

// The host sizes a requested virtual display to the viewer's window.
namespace VirtualDisplayFitCapability {
inline constexpr std::string_view featureKey = "vdfit";
bool isSupported(const std::optional<FeatureList>& ackFeatures);
}  // namespace VirtualDisplayFitCapability

// Our own viewer's command key is its Super key. A host of ours that finds the key in a viewer's
// hello maps that viewer's Command to Super and its Control to Control; other viewers keep Command
// on Control, so their command-C still copies. Peers that do not know the key ignore it, and the
// host does not answer it.
namespace CommandKeyIsSuper {
inline constexpr std::string_view featureKey = "superCommandKey1";
}  // namespace CommandKeyIsSuper

// The host keys every later connection of this viewer with their paired key (Pairing's
// pairedPskMaterial) and never needs the code again. A viewer that finds the key in the answer of a
// host whose proof it verified records it with that host, and from then on never offers the code to
// it. Peers of another make never answer it and keep using the code.
namespace PairedKey {
inline constexpr std::string_view featureKey = "pairedKey1";
}  // namespace PairedKey

// A host of ours does its desktop's own action for the well-known shortcut texts (lock the screen,
// search, switch applications) and, to a viewer that offered "hostNotice1", says so when its desktop
// has none. A viewer whose host answers the key sends the toolbar's shortcut items as such texts;
// other hosts get them as key presses, as ever: not every host presses every shortcut text (one
// without a key for Tab types nothing for command-Tab).
namespace DesktopShortcuts {
inline constexpr std::string_view featureKey = "desktopShortcuts1";
}  // namespace DesktopShortcuts

// An existing host display takes a mode that fits the viewer's full screen.
namespace MacFullscreenFit {
inline constexpr std::string_view featureKey = "macFullscreenFit";
inline constexpr std::string_view existingDisplaysOnlyKey = "existingDisplaysOnly";
// Needs both "macFullscreenFit" and "existingDisplaysOnly".
bool isSupported(const std::optional<FeatureList>& features);
// Whether width x height has the aspect ratio of the requested size (tolerance max(2, width * 0.002)).
bool matches(int64_t width, int64_t height, int64_t requestedWidth, int64_t requestedHeight);
}  // namespace MacFullscreenFit
