#include "Platform/Gnome/GnomeSession.h"

#include "Platform/Gnome/GnomeBus.h"
#include "Platform/Gnome/GnomeDisplaySystem.h"

#include <cstdlib>

namespace GnomeSession {

bool isCurrent() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland) return false;
    std::string error;
    const std::shared_ptr<GnomeBus> bus = GnomeBus::connect({}, &error);
    return bus && bus->hasOwner("org.gnome.Mutter.DisplayConfig");
}

std::unique_ptr<DisplaySystem> outputDisplays(const GnomeDesktop& desktop, bool headlessMonitorsArePhysical,
                                              std::string* error) {
    GnomeDisplaySystem::Options options;
    options.remoteMonitorsAreOwn = true;
    options.headlessMonitorsArePhysical = headlessMonitorsArePhysical;
    return GnomeDisplaySystem::create(desktop, error, options);
}

}  // namespace GnomeSession
