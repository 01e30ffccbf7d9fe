#pragma once
// What the host's display side keeps on disk while its virtual display is main: the physical
// arrangement from before the session and the one it applied. After an unclean exit the next launch
// reads it to decide whether and how to restore (DisplaySessionRecovery). The display side owns the
// file ("display-session.json") and when it is written or deleted.

#include "CorvexKit/DisplayLayoutRect.h"

#include <cstdint>

struct DisplaySessionRecord {
    static constexpr int64_t currentVersion = 1;

    DisplayArrangement preConnect;
    DisplayArrangement applied;  // physical displays only, around the virtual main display
    bool userChangedMain = false;
    int64_t version = currentVersion;
    bool sessionInProgress = true;

    // Version 1, in progress, and both arrangements non-empty. Other versions are never migrated.
    bool isValid() const {
        return version == currentVersion && sessionInProgress && !preConnect.empty() && !applied.empty();
    }

    bool operator==(const DisplaySessionRecord&) const = default;
};
