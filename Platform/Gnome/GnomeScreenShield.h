#pragma once
// Locks a GNOME desktop's screen with its own shield: the shell's screen-saver service
// ("org.gnome.ScreenSaver" Lock) on the desktop's session bus, as the desktop's lock shortcut does.
// The desktop's settings can forbid locking (org.gnome.desktop.lockdown "disable-lock-screen"); the
// shell then ignores the request, so it is not made. Free of GIO so that code outside Platform/ may
// include it.

#include "Platform/Gnome/GnomeDesktop.h"

namespace GnomeScreenShield {

enum class Result {
    locked,       // the shield took the request
    forbidden,    // the desktop's settings forbid locking the screen
    unavailable,  // no screen-saver service answered (a compositor without the shell, no bus)
};

// Blocks for the call (a few seconds at most); any thread.
[[nodiscard]] Result lock(const GnomeDesktop& desktop);

}  // namespace GnomeScreenShield
