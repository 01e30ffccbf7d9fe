#include "Platform/Gnome/GnomeKeybindings.h"

#include "Platform/Core/Log.h"
#include "Platform/Gnome/GnomeSettings.h"
#include "Platform/Gnome/StandardKeymap.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

namespace {

constexpr const char* kWindowManagerSchema = "org.gnome.desktop.wm.keybindings";
constexpr const char* kCompositorSchema = "org.gnome.mutter";

// The standard key positions the bindings are pressed on, built once.
struct StandardKeys : StandardKeymap {
    // The key that types `keysym` on the first level, or on the shifted one (*shifted set).
    std::optional<std::string> keyFor(xkb_keysym_t keysym, bool* shifted) const {
        if (!keymap) return std::nullopt;
        for (xkb_level_index_t level = 0; level < 2; ++level) {
            for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
                const xkb_keysym_t* syms = nullptr;
                const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
                for (int i = 0; i < count; ++i) {
                    if (syms[i] != keysym) continue;
                    const char* name = xkb_keymap_key_get_name(keymap, code);
                    if (!name) continue;
                    *shifted = level == 1;
                    return std::string(name);
                }
            }
        }
        return std::nullopt;
    }
};

const StandardKeys& standardKeys() {
    static const StandardKeys keys;
    return keys;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The key name a modifier of an accelerator stands for; none for one the positions lack.
std::optional<std::string> modifierKey(std::string_view modifier) {
    const std::string name = lower(modifier);
    if (name == "control" || name == "ctrl" || name == "primary" || name == "ctl") return "LCTL";
    if (name == "alt" || name == "mod1") return "LALT";
    if (name == "shift") return "LFSH";
    if (name == "super" || name == "mod4") return "LWIN";
    return std::nullopt;
}

// The accelerators bound to a window-manager action, or GNOME's defaults without the schema.
std::vector<std::string> windowManagerBindings(const char* key, std::vector<std::string> defaults) {
    return GnomeSettings::strings(kWindowManagerSchema, key).value_or(std::move(defaults));
}

std::string overlayKey() { return GnomeSettings::string(kCompositorSchema, "overlay-key").value_or("Super_L"); }

}  // namespace

namespace GnomeKeybindings {

std::optional<std::vector<std::string>> parse(std::string_view accelerator) {
    std::vector<std::string> keys;
    std::string_view rest = accelerator;
    while (!rest.empty() && rest.front() == '<') {
        const size_t close = rest.find('>');
        if (close == std::string_view::npos) return std::nullopt;
        const std::optional<std::string> modifier = modifierKey(rest.substr(1, close - 1));
        if (!modifier) return std::nullopt;
        keys.push_back(*modifier);
        rest.remove_prefix(close + 1);
    }
    if (rest.empty() || lower(rest) == "disabled") return std::nullopt;
    const xkb_keysym_t keysym = xkb_keysym_from_name(std::string(rest).c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    bool shifted = false;
    const std::optional<std::string> key = standardKeys().keyFor(keysym, &shifted);
    if (!key) return std::nullopt;
    if (shifted && std::find(keys.begin(), keys.end(), "LFSH") == keys.end()) keys.push_back("LFSH");
    keys.push_back(*key);
    return keys;
}

std::optional<std::vector<std::string>> keys(Action action) {
    std::vector<std::string> bindings;
    switch (action) {
    case Action::overview: bindings = {overlayKey()}; break;
    case Action::workspaceLeft:
        bindings = windowManagerBindings("switch-to-workspace-left",
                                         {"<Super>Page_Up", "<Super><Alt>Left", "<Control><Alt>Left"});
        break;
    case Action::workspaceRight:
        bindings = windowManagerBindings("switch-to-workspace-right",
                                         {"<Super>Page_Down", "<Super><Alt>Right", "<Control><Alt>Right"});
        break;
    case Action::showDesktop: bindings = windowManagerBindings("show-desktop", {}); break;
    case Action::switchApplications:
        bindings = windowManagerBindings("switch-applications", {"<Super>Tab", "<Alt>Tab"});
        break;
    case Action::switchApplicationsBackward:
        bindings = windowManagerBindings("switch-applications-backward", {"<Shift><Super>Tab", "<Shift><Alt>Tab"});
        break;
    }
    for (const std::string& binding : bindings) {
        if (auto parsed = parse(binding)) return parsed;
        if (!binding.empty()) Log::notice("Input", "the desktop's binding " + binding + " cannot be pressed here");
    }
    return std::nullopt;
}

}  // namespace GnomeKeybindings
