#pragma once
// The standard evdev key positions (pc105, "us"): the key names and the keysyms of their levels as
// every evdev keymap numbers them, whatever layout the desktop uses. Only Platform/Gnome uses it.

#include <xkbcommon/xkbcommon.h>

struct StandardKeymap {
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;  // none when it cannot be built

    StandardKeymap() {
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!context) return;
        xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    ~StandardKeymap() {
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }
    StandardKeymap(const StandardKeymap&) = delete;
    StandardKeymap& operator=(const StandardKeymap&) = delete;
};
