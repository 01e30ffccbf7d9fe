#include "Platform/Gnome/GnomeSettings.h"

namespace GnomeSettings {

GVariant* value(const char* schemaID, const char* key) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, schemaID, TRUE) : nullptr;
    if (!schema) return nullptr;
    GVariant* value = nullptr;
    if (g_settings_schema_has_key(schema, key)) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        value = g_settings_get_value(settings, key);
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return value;
}

std::optional<std::string> string(const char* schemaID, const char* key) {
    GVariant* found = value(schemaID, key);
    if (!found) return std::nullopt;
    std::optional<std::string> text;
    if (g_variant_is_of_type(found, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(found, nullptr);
    g_variant_unref(found);
    return text;
}

std::optional<std::vector<std::string>> strings(const char* schemaID, const char* key) {
    GVariant* found = value(schemaID, key);
    if (!found) return std::nullopt;
    std::optional<std::vector<std::string>> list;
    if (g_variant_is_of_type(found, G_VARIANT_TYPE_STRING_ARRAY)) {
        list.emplace();
        gsize count = 0;
        const gchar** items = g_variant_get_strv(found, &count);
        for (gsize i = 0; i < count; ++i) list->emplace_back(items[i]);
        g_free(items);
    }
    g_variant_unref(found);
    return list;
}

}  // namespace GnomeSettings
