#pragma once
// The keys a GNOME desktop binds to its own actions, as its settings (GSettings) say: the overview is
// the compositor's overlay key (org.gnome.mutter "overlay-key"), the workspace switches, show-desktop
// and the application switcher the window manager's bindings (org.gnome.desktop.wm.keybindings), each
// falling back to GNOME's defaults where the schema is not installed. These keys are the desktop's own
// shortcuts: the compositor takes them, the focused application never sees them.
//
// A binding is given as XKB key names of the standard evdev key positions (GnomeEventPoster's), the
// modifiers first: pressed in order, released in reverse. Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace GnomeKeybindings {

enum class Action {
    overview,
    workspaceLeft,
    workspaceRight,
    showDesktop,
    switchApplications,
    switchApplicationsBackward,
};

// The first binding of `action` that the standard key positions can press; none when the desktop
// binds nothing to it.
[[nodiscard]] std::optional<std::vector<std::string>> keys(Action action);

// One accelerator as GNOME writes it ("<Control><Alt>Left", "<Super>Page_Up", "Super_L"); none when it
// is empty, disabled, or names a modifier or key the standard positions lack.
[[nodiscard]] std::optional<std::vector<std::string>> parse(std::string_view accelerator);

}  // namespace GnomeKeybindings
