#pragma once
// Probes the X server for what the host needs from it: whether it can be reached at all, and whether it
// offers MIT-SHM (shared-memory image reads), DAMAGE (changed regions), RandR (the display list) and
// XTEST (synthetic keyboard and pointer input). Opens its own short-lived connection; any thread.

#include "Platform/Desktop/HostReadiness.h"

#include <string>

namespace DesktopReadiness {

// The X fields of `readiness` filled from the server at `displayName` (empty: $DISPLAY); the sound
// field is left as it was. An unreachable server has every X field false.
void probe(HostReadiness& readiness, const std::string& displayName = {});

}  // namespace DesktopReadiness
