#include "Platform/Gnome/GnomeSession.h"

#include "Platform/Gnome/GnomeDisplaySystem.h"

namespace GnomeSession {

std::unique_ptr<DisplaySystem> outputDisplays(const GnomeDesktop& desktop, bool headlessMonitorsArePhysical,
                                              std::string* error) {
    GnomeDisplaySystem::Options options;
    options.remoteMonitorsAreOwn = true;
    options.headlessMonitorsArePhysical = headlessMonitorsArePhysical;
    return GnomeDisplaySystem::create(desktop, error, options);
}

}  // namespace GnomeSession
