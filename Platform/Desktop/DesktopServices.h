#pragma once
// The host's platform services for the desktop backend this process chose (DesktopBackendProbe):
// the display system, the screen capturer and the input poster of the GNOME compositor in a GNOME
// Wayland session, of the X server otherwise. `x11Display` names the X display ($DISPLAY when empty);
// the GNOME services use the session's own bus and PipeWire. Each is none when its desktop cannot be
// reached (the reason is logged).

#include "Platform/Desktop/DisplaySystem.h"
#include "Platform/Desktop/EventPoster.h"
#include "Platform/Desktop/ScreenCapturer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace DesktopServices {

std::unique_ptr<DisplaySystem> makeDisplaySystem(const std::string& x11Display = {});
std::unique_ptr<ScreenCapturer> makeScreenCapturer(const std::string& x11Display = {});
std::shared_ptr<EventPoster> makeEventPoster(const std::string& x11Display = {});

// The desktop's own actions a system gesture or shortcut stands for.
enum class DesktopAction {
    overview,
    workspaceLeft,
    workspaceRight,
    showDesktop,
    switchApplications,
    switchApplicationsBackward,
};
// The keys the GNOME desktop's settings bind to `action`, as XKB key names of the standard key
// positions, modifiers first (pressed in order, released in reverse); none when it binds nothing to it.
// Read at each call, so a changed binding holds at once. Any thread.
[[nodiscard]] std::optional<std::vector<std::string>> actionKeys(DesktopAction action);

// Locks the screen with the desktop's own lock: GNOME's screen shield (its screen-saver service) in a
// GNOME session, unless the desktop's settings forbid locking; the login session's lock otherwise, and
// where GNOME offers no shield (ScreenLock). True when it locked; false when the desktop has no lock
// to use. Blocks for the call; any thread.
[[nodiscard]] bool lockScreen();

}  // namespace DesktopServices
