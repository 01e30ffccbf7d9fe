#include "CorvexAgent/Display/DisplayTarget.h"

namespace DisplayTarget {
namespace {

// The installed display system has its own small lock so that asking it never needs lock().
std::mutex systemMutex;
std::shared_ptr<DisplaySystem> installedSystem;

std::shared_ptr<DisplaySystem> displaySystem()
{
    std::lock_guard guard(systemMutex);
    return installedSystem;
}

// The platform's active list, cut to the number of ids the lookup has room for.
std::vector<DisplayDescription> activeList()
{
    auto system = displaySystem();
    if (!system) return {};
    auto list = system->activeDisplays();
    if (!list) return {};
    if (list->size() > kMaxListedDisplays) list->resize(kMaxListedDisplays);
    return std::move(*list);
}

const DisplayDescription* findIn(const std::vector<DisplayDescription>& list, DisplayID id)
{
    for (const auto& d : list) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

struct Owned {
    std::optional<DisplayID> virtualID;
    std::optional<DisplayID> mirrorID;
};

Owned readOwned()
{
    std::lock_guard guard(lock());
    return Owned{values().virtualID(), values().mirrorID};
}

bool ownedIn(const std::vector<DisplayDescription>& list, const Owned& owned, DisplayID id)
{
    bool named = (owned.virtualID && *owned.virtualID == id) || (owned.mirrorID && *owned.mirrorID == id);
    if (!named) return false;
    const DisplayDescription* d = findIn(list, id);
    return d && d->hasOwnIdentity();
}

bool selectableIn(const std::vector<DisplayDescription>& list, const Owned& owned, DisplayID id)
{
    const DisplayDescription* d = findIn(list, id);
    if (!d || !d->active) return false;
    if ((owned.virtualID && *owned.virtualID == id) || (owned.mirrorID && *owned.mirrorID == id))
        return ownedIn(list, owned, id);
    return !d->hasOwnIdentity();
}

std::optional<DisplayID> mainIn(const std::vector<DisplayDescription>& list, const Owned& owned)
{
    std::optional<DisplayID> first;
    for (const auto& d : list) {
        if (!selectableIn(list, owned, d.id)) continue;
        if (d.main) return d.id;
        if (!first) first = d.id;
    }
    return first;
}

Geometry geometryOf(DisplayID id, const DisplayDescription* d)
{
    Geometry g;
    g.id = id;
    g.points = kFallbackPoints;
    if (d && d->bounds.width > 1) g.points = Size{double(d->bounds.width), double(d->bounds.height)};
    if (d) {
        g.rootX = d->rootBounds.x;
        g.rootY = d->rootBounds.y;
    }
    if (d && d->active && d->pixelWidth > 0 && d->pixelHeight > 0) {
        Size pixels{double(d->pixelWidth), double(d->pixelHeight)};
        // A rotated output reports its mode unrotated: follow the orientation of the bounds.
        bool pointsLandscape = g.points.width > g.points.height;
        bool pointsPortrait = g.points.height > g.points.width;
        bool pixelsLandscape = pixels.width > pixels.height;
        bool pixelsPortrait = pixels.height > pixels.width;
        if ((pointsLandscape && pixelsPortrait) || (pointsPortrait && pixelsLandscape))
            pixels = Size{pixels.height, pixels.width};
        g.pixels = pixels;
    }
    return g;
}

// The capture choice over one listing; nullopt only when nothing can be chosen.
std::optional<DisplayID> chooseIn(const std::vector<DisplayDescription>& list)
{
    std::optional<DisplayID> selected;
    Owned owned;
    {
        std::lock_guard guard(lock());
        selected = values().selectedID;
        owned = Owned{values().virtualID(), values().mirrorID};
    }
    if (selected && selectableIn(list, owned, *selected)) return selected;
    if (!owned.virtualID) return mainIn(list, owned);
    const DisplayDescription* virt = findIn(list, *owned.virtualID);
    if (virt && virt->active && !ownedIn(list, owned, *owned.virtualID)) return mainIn(list, owned);
    return owned.virtualID;  // also while it is not (yet) active
}

}  // namespace

std::mutex& lock()
{
    static std::mutex mutex;
    return mutex;
}

Values& values()
{
    static Values stored;
    return stored;
}

std::optional<DisplayID> selectedID()
{
    std::lock_guard guard(lock());
    return values().selectedID;
}

void setSelectedID(std::optional<DisplayID> id)
{
    std::lock_guard guard(lock());
    values().selectedID = id;
}

std::optional<DisplayID> virtualID()
{
    std::lock_guard guard(lock());
    return values().virtualID();
}

void setVirtualID(std::optional<DisplayID> id)
{
    std::lock_guard guard(lock());
    values().setVirtualID(id);
}

std::optional<DisplayID> mirrorID()
{
    std::lock_guard guard(lock());
    return values().mirrorID;
}

void setMirrorID(std::optional<DisplayID> id)
{
    std::lock_guard guard(lock());
    values().mirrorID = id;
}

bool locallyOwned()
{
    std::lock_guard guard(lock());
    return values().locallyOwned;
}

void setLocallyOwned(bool owned)
{
    std::lock_guard guard(lock());
    values().locallyOwned = owned;
}

std::optional<SessionVirtualDisplayMode> requestedVirtualMode()
{
    std::lock_guard guard(lock());
    return values().requestedVirtualMode;
}

void setRequestedVirtualMode(std::optional<SessionVirtualDisplayMode> mode)
{
    std::lock_guard guard(lock());
    values().requestedVirtualMode = mode;
}

void setDisplaySystem(std::shared_ptr<DisplaySystem> system)
{
    std::lock_guard guard(systemMutex);
    installedSystem = std::move(system);
}

void followSessionDisplay(bool enabled)
{
    std::lock_guard guard(lock());
    Values& v = values();
    if (!v.locallyOwned && (enabled || v.virtualID())) v.selectedID.reset();
}

bool isOwnedVirtual(DisplayID id)
{
    Owned owned = readOwned();
    if (!(owned.virtualID && *owned.virtualID == id) && !(owned.mirrorID && *owned.mirrorID == id)) return false;
    return ownedIn(activeList(), owned, id);
}

bool isSelectable(DisplayID id)
{
    Owned owned = readOwned();
    return selectableIn(activeList(), owned, id);
}

std::optional<DisplayID> systemMainID()
{
    Owned owned = readOwned();
    return mainIn(activeList(), owned);
}

std::optional<DisplayID> currentID()
{
    return chooseIn(activeList());
}

Geometry geometry(DisplayID id)
{
    auto system = displaySystem();
    std::optional<DisplayDescription> d;
    if (system) d = system->display(id);
    return geometryOf(id, d ? &*d : nullptr);
}

std::optional<Geometry> currentGeometry()
{
    auto id = chooseIn(activeList());
    if (!id) return std::nullopt;
    return geometry(*id);
}

std::vector<ListedDisplay> activeDisplays(const std::optional<Geometry>& current)
{
    auto list = activeList();
    Owned owned = readOwned();
    std::vector<ListedDisplay> listed;
    for (const auto& d : list) {
        if (!selectableIn(list, owned, d.id)) continue;
        ListedDisplay row;
        row.id = d.id;
        row.isCurrent = current && current->id == d.id;
        Geometry g = row.isCurrent ? *current : geometryOf(d.id, &d);
        if (!d.productName.empty()) {
            row.name = d.productName;
        } else {
            row.name = kNumberedDisplayKey;
            row.nameNumber = int(listed.size()) + 1;
        }
        row.width = int(g.points.width);
        row.height = int(g.points.height);
        if (g.pixels) {
            row.pixelWidth = int(g.pixels->width);
            row.pixelHeight = int(g.pixels->height);
        }
        row.isVirtual = ownedIn(list, owned, d.id);
        listed.push_back(std::move(row));
    }
    return listed;
}

}  // namespace DisplayTarget
