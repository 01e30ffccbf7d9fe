#pragma once
// The output drivers of the two desktops and the choice between them (systemOutputDriverFactory in
// OutputWatchdog.h): a GNOME Wayland session → the compositor's display configuration, else RandR on
// $DISPLAY. The helper and the agent's queries choose the same way, so both list the same displays.

#include "DisplayOutputRecovery/OutputDriver.h"
#include "Platform/Gnome/GnomeDesktop.h"

// RandR on $DISPLAY: one X connection per process, made on first use and again while there is none or
// it was lost.
OutputDriverFactory x11OutputDriverFactory();

// The GNOME compositor of `desktop`: one bus connection per factory, made on first use and again while
// there is none or it closed. `headlessMonitorsArePhysical`: see GnomeDisplaySystem::Options (tests).
OutputDriverFactory gnomeOutputDriverFactory(const GnomeDesktop& desktop, bool headlessMonitorsArePhysical = false);
