#pragma once
// Pure functions over display arrangements, used by the host's display side when it makes its
// virtual display main, when it restores the user's arrangement (at session end or after an
// unclean exit) and when it decides whether it may change the arrangement at all.
// No platform calls; deterministic; callable from any thread. The host passes 4 for every tolerance.

#include "CorvexKit/DisplayLayoutRect.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace DisplayLayoutMath {

// Vendor and model numbers our own virtual displays report.
inline constexpr uint32_t ownVirtualVendorID = 7761;    // 0x1E51
inline constexpr uint32_t ownVirtualProductID = 17238;  // 0x4356

// The raw numbers identity strings are made from.
struct DisplayIdentityInput {
    uint32_t displayID = 0;
    uint32_t vendor = 0;
    uint32_t model = 0;
    uint32_t serial = 0;  // 0 when the display has none
    uint32_t unitNumber = 0;

    bool isOwnVirtualDisplay() const { return vendor == ownVirtualVendorID && model == ownVirtualProductID; }
    bool operator==(const DisplayIdentityInput&) const = default;
};

enum class SnapshotInterruptAction { none, discardSnapshot, keepSnapshotAndRebaseline };
enum class QuitRestoreAction { none, restoreNow, teardownThenRestore };

// Display ID -> identity string ("vendor-model-serial", "id:<displayID>", with "#u<unit>" and
// "#d<displayID>" appended where needed to tell equal displays apart).
std::map<uint32_t, std::string> disambiguatedIdentities(const std::vector<DisplayIdentityInput>& inputs);

// True when at least one display is not a known virtual display.
bool permitsLayoutChanges(const std::vector<DisplayIdentityInput>& inputs);

// Moves everything so the display `mainIdentity` sits at (0, 0) and is the only main one. An
// unknown identity returns the arrangement unchanged.
DisplayArrangement translateSoOriginIsZero(const DisplayArrangement& displays, const std::string& mainIdentity);

// A rectangle on the anchor's top line, as far left (from the anchor's right edge) as it can go
// without strictly overlapping an obstacle; at most 64 moves.
DisplayLayoutRect placeNonOverlappingToRight(const DisplayLayoutRect& anchor, int32_t width, int32_t height,
                                             const DisplayArrangement& obstacles, const std::string& identity);

// The virtual display main at (0, 0), right of the previous main display, physical displays keeping
// their relative arrangement.
DisplayArrangement layoutMakingVirtualMain(const DisplayArrangement& physical, const std::string& virtualIdentity,
                                           int32_t virtualWidth, int32_t virtualHeight,
                                           const std::optional<std::string>& previousMainIdentity);

// Positions relative to the display with the smallest identity, sorted by identity.
DisplayArrangement canonicalRelative(const DisplayArrangement& displays);

// Same identities and the same relative positions within the tolerance (sizes and mains ignored).
bool relativeMatches(const DisplayArrangement& a, const DisplayArrangement& b, int32_t tolerance);
// relativeMatches on the displays both contain; fewer than two in common always match.
bool relativeMatchesOnCommon(const DisplayArrangement& a, const DisplayArrangement& b, int32_t tolerance);
// Same identities at the same absolute positions within the tolerance.
bool layoutsMatch(const DisplayArrangement& a, const DisplayArrangement& b, int32_t positionTolerance);

// Repairs an arrangement the system rearranged when a previous virtual display went away: the
// remembered relative arrangement around the reference display where it now is.
DisplayArrangement physicalLayoutForVirtualPlacement(const std::optional<DisplayArrangement>& beforeDestroy,
                                                     const DisplayArrangement& current, int32_t tolerance);

// The arrangement to apply after the virtual display has gone.
DisplayArrangement resolveRestoreLayout(const DisplayArrangement& preConnect, const DisplayArrangement& beforeDestroy,
                                        const DisplayArrangement& afterDestroy, bool userChangedMain,
                                        int32_t positionTolerance);

// Whether to apply the restore once more after the displays settled.
bool shouldRetryRestoreAfterSettle(const DisplayArrangement& applied, const DisplayArrangement& observed,
                                   const DisplayArrangement& systemScrambledAfterDestroy, int32_t positionTolerance);

bool userChangedMainAwayFromVirtual(const DisplayArrangement& displays, const std::string& virtualIdentity,
                                    bool virtualWasMadeMain);

SnapshotInterruptAction snapshotActionOnInterrupt(bool restoreApplied, bool restorePending);
QuitRestoreAction quitRestoreAction(bool hasSnapshot, bool virtualAlive, bool restorePending, bool restoreApplied);

}  // namespace DisplayLayoutMath
