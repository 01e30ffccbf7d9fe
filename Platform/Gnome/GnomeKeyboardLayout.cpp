#include "Platform/Gnome/GnomeKeyboardLayout.h"

#include "Platform/Gnome/GnomeSettings.h"

#include <xkbcommon/xkbcommon.h>

#include <string_view>
#include <vector>

namespace {

constexpr const char* kInputSources = "org.gnome.desktop.input-sources";

// The first XKB source of an "a(ss)" list of input sources, if any.
std::optional<std::string> firstXkbSource(const char* key) {
    GVariant* value = GnomeSettings::value(kInputSources, key);
    if (!value) return std::nullopt;
    std::optional<std::string> found;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(ss)"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const gchar* type = nullptr;
        const gchar* id = nullptr;
        while (!found && g_variant_iter_next(&iter, "(&s&s)", &type, &id)) {
            if (std::string_view(type) == "xkb") found = id;
        }
    }
    g_variant_unref(value);
    return found;
}

std::string xkbOptions() {
    std::string options;
    for (const std::string& option : GnomeSettings::strings(kInputSources, "xkb-options").value_or(std::vector<std::string>{})) {
        options += (options.empty() ? "" : ",") + option;
    }
    return options;
}

}  // namespace

GnomeKeyboardLayout::Names GnomeKeyboardLayout::fromSource(const std::string& source, const std::string& options) {
    const size_t plus = source.find('+');
    if (plus == std::string::npos) return Names{source, {}, options};
    return Names{source.substr(0, plus), source.substr(plus + 1), options};
}

std::optional<GnomeKeyboardLayout> GnomeKeyboardLayout::current() {
    std::optional<std::string> source = firstXkbSource("mru-sources");
    if (!source) source = firstXkbSource("sources");
    return compile(source ? fromSource(*source, xkbOptions()) : Names{{}, {}, xkbOptions()});
}

std::optional<GnomeKeyboardLayout> GnomeKeyboardLayout::compile(const Names& names) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return std::nullopt;
    auto field = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
    const xkb_rule_names rules{"evdev", nullptr, field(names.layout), field(names.variant), field(names.options)};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        return std::nullopt;
    }
    GnomeKeyboardLayout layout;
    layout.names_ = names;
    // The first layout only: the compositor types in its current group, the input source in use.
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
            for (int i = 0; i < count; ++i) layout.keysyms_.insert(syms[i]);
        }
    }
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return layout;
}

bool GnomeKeyboardLayout::canType(char32_t character) const {
    const xkb_keysym_t keysym = xkb_utf32_to_keysym(static_cast<uint32_t>(character));
    return keysym != XKB_KEY_NoSymbol && keysyms_.count(keysym) > 0;
}
