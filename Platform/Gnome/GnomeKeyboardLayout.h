#pragma once
// The keyboard layout a GNOME compositor types with, and so which characters it can type by keysym:
// the compositor finds a keysym only among the keys of its current layout and drops the others
// without a word. The layout is the desktop's input source in use (GSettings
// org.gnome.desktop.input-sources: the most recent of "mru-sources", else the first of "sources",
// with "xkb-options"), or the XKB defaults a compositor without input sources starts with.
// Compiled through xkbcommon. Any thread once made.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

class GnomeKeyboardLayout {
public:
    struct Names {
        std::string layout;   // "us", "de"
        std::string variant;  // "", "nodeadkeys"
        std::string options;  // "compose:ralt,ctrl:nocaps"
    };

    // The layout the desktop's settings name; none when it cannot be compiled.
    static std::optional<GnomeKeyboardLayout> current();
    // The layout of these names (empty fields: the XKB defaults); none when it cannot be compiled.
    static std::optional<GnomeKeyboardLayout> compile(const Names& names);
    // The names of an XKB input source id as GNOME writes it ("de+nodeadkeys").
    static Names fromSource(const std::string& source, const std::string& options);

    // Whether a key of the layout gives this character at any of its levels.
    [[nodiscard]] bool canType(char32_t character) const;
    [[nodiscard]] const Names& names() const { return names_; }

private:
    Names names_;
    std::set<uint32_t> keysyms_;
};
