#pragma once
// One value of the desktop's settings (GSettings, through the process's default backend: dconf in a
// GNOME session), when the schema is installed and has the key. Only Platform/Gnome uses it.

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace GnomeSettings {

// The value (owned by the caller; unref with g_variant_unref), or null without the schema or key.
GVariant* value(const char* schemaID, const char* key);
// A string or string-list value; none without the schema or key (or for a key of another type).
std::optional<std::string> string(const char* schemaID, const char* key);
std::optional<std::vector<std::string>> strings(const char* schemaID, const char* key);

}  // namespace GnomeSettings
