#pragma once
// The compositor's displays as output recovery sees them in a GNOME Wayland session
// (DesktopBackendProbe says whether this is one). Free of GIO so that code outside Platform/ may
// include it.

#include "Platform/Gnome/GnomeDesktop.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <memory>
#include <string>

namespace GnomeSession {

// The compositor's displays for output recovery: every remote-desktop virtual monitor counts as our
// virtual display, since the helper lists in another process than the one recording it (see
// GnomeDisplaySystem::Options). None with *error when the service cannot be reached.
std::unique_ptr<DisplaySystem> outputDisplays(const GnomeDesktop& desktop, bool headlessMonitorsArePhysical,
                                              std::string* error);

}  // namespace GnomeSession
