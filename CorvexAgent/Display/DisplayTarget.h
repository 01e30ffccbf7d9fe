#pragma once
// DisplayTarget: the process-wide record of which display a host session captures and of our own
// virtual displays, plus pure queries over the display list. There are no instances: the values live
// for the whole process behind one lock.
//
// Any thread may call every function here. The lock is held only to copy or set the values; the
// queries read what they need in one locked section, release it, and only then ask the display system.
// Never call a query while holding lock().
//
// Writers: the host session (selection, follow the session display), the session virtual display life
// cycle and the local switch (virtualID, locallyOwned, requestedVirtualMode), the full-screen lease
// (mirrorID and the selection while it mirrors). Readers: the host session, the capture engine, the
// curtain, output switch-off, window rescue and input injection.

#include "Platform/Desktop/DisplaySystem.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace DisplayTarget {

struct SessionVirtualDisplayMode {
    int pointWidth = 0;
    int pointHeight = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;

    bool operator==(const SessionVirtualDisplayMode&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;

    bool operator==(const Size&) const = default;
};

struct Geometry {
    DisplayID id = 0;
    Size points;                  // the display's bounds (on X: pixels of the root window)
    std::optional<Size> pixels;   // the current mode; absent when it cannot be read
    int rootX = 0;                // where it sits in the root window: the region a capture stream reads
    int rootY = 0;

    bool operator==(const Geometry&) const = default;
};

// One row of the display list sent to the viewer (the host session turns it into its wire record).
// `name` is the display's own name when it has one (EDID monitor name, our virtual display's name);
// otherwise it is the catalogue key kNumberedDisplayKey, to be formatted with `nameNumber`.
struct ListedDisplay {
    DisplayID id = 0;
    std::string name;
    std::optional<int> nameNumber;   // set when `name` is the catalogue key
    int width = 0;
    int height = 0;
    bool isCurrent = false;
    bool isVirtual = false;
    std::optional<int> pixelWidth;
    std::optional<int> pixelHeight;

    bool operator==(const ListedDisplay&) const = default;
};

// Catalogue key of a display without a name of its own: "Display 1", "Display 2", ... by list position.
inline constexpr const char* kNumberedDisplayKey = "显示器 %d";

// Points reported for a display whose bounds cannot be read.
inline constexpr Size kFallbackPoints{1920, 1080};

// Only this many displays of the platform's list are considered.
inline constexpr size_t kMaxListedDisplays = 16;

// The values. Read or write them only while holding lock(), through values().
struct Values {
    std::optional<DisplayID> selectedID;
    std::optional<DisplayID> mirrorID;
    bool locallyOwned = false;
    std::optional<SessionVirtualDisplayMode> requestedVirtualMode;  // valid for the current virtualID only

    std::optional<DisplayID> virtualID() const { return virtualID_; }
    // A different id (none included) clears requestedVirtualMode; the same id keeps it.
    void setVirtualID(std::optional<DisplayID> id)
    {
        if (id != virtualID_) requestedVirtualMode.reset();
        virtualID_ = id;
    }

private:
    std::optional<DisplayID> virtualID_;
};

// The one non-recursive lock of the values.
std::mutex& lock();
// The values themselves; the caller holds lock().
Values& values();

// Plain getters and setters, each taking the lock for itself.
std::optional<DisplayID> selectedID();
void setSelectedID(std::optional<DisplayID> id);
std::optional<DisplayID> virtualID();
void setVirtualID(std::optional<DisplayID> id);
std::optional<DisplayID> mirrorID();
void setMirrorID(std::optional<DisplayID> id);
bool locallyOwned();
void setLocallyOwned(bool owned);
std::optional<SessionVirtualDisplayMode> requestedVirtualMode();
void setRequestedVirtualMode(std::optional<SessionVirtualDisplayMode> mode);

// The display system every query asks. Installed at launch; tests install a simulation. Without one,
// no display is active.
void setDisplaySystem(std::shared_ptr<DisplaySystem> system);

// Clears selectedID when the virtual display is not the local user's and either the viewer turned the
// virtual desktop on or a virtual display exists.
void followSessionDisplay(bool enabled);

// True for the current virtualID or mirrorID when the display reports our vendor/model pair.
bool isOwnedVirtual(DisplayID id);
// Active, and: ours when it is virtualID/mirrorID, otherwise not carrying our identity.
bool isSelectable(DisplayID id);
// The main display among the selectable active ones, else the first of them.
std::optional<DisplayID> systemMainID();
// The display to capture.
std::optional<DisplayID> currentID();
Geometry geometry(DisplayID id);
std::optional<Geometry> currentGeometry();
// The display list for the viewer: selectable active displays in platform order.
std::vector<ListedDisplay> activeDisplays(const std::optional<Geometry>& current);

}  // namespace DisplayTarget
