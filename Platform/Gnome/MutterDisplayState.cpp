#include "Platform/Gnome/MutterDisplayState.h"

#include <algorithm>
#include <cmath>

namespace {

bool lookupBool(GVariant* dictionary, const char* key) {
    gboolean value = FALSE;
    return g_variant_lookup(dictionary, key, "b", &value) && value;
}

std::string lookupString(GVariant* dictionary, const char* key) {
    const gchar* value = nullptr;
    return g_variant_lookup(dictionary, key, "&s", &value) && value ? value : "";
}

// Quarter-turn transforms (1, 3 and their flipped forms 5, 7) swap width and height.
bool swapsSides(uint32_t transform) { return transform % 2 == 1; }

}  // namespace

const MutterDisplayState::Mode* MutterDisplayState::Monitor::currentMode() const {
    for (const Mode& mode : modes) {
        if (mode.current) return &mode;
    }
    return nullptr;
}

const MutterDisplayState::Monitor* MutterDisplayState::monitor(const std::string& connector) const {
    for (const Monitor& candidate : monitors) {
        if (candidate.connector == connector) return &candidate;
    }
    return nullptr;
}

const MutterDisplayState::LogicalMonitor* MutterDisplayState::logicalMonitorAt(int x, int y) const {
    for (const LogicalMonitor& logical : logicalMonitors) {
        if (x >= logical.x && y >= logical.y && x < logical.x + logical.width && y < logical.y + logical.height) {
            return &logical;
        }
    }
    return nullptr;
}

std::optional<MutterDisplayState> MutterDisplayState::read(GnomeBus& bus, std::string* error) {
    GVariant* reply = bus.call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                               "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, nullptr, error);
    if (!reply) return std::nullopt;
    std::optional<MutterDisplayState> state = parse(reply);
    g_variant_unref(reply);
    if (!state && error) *error = "GetCurrentState: unexpected reply";
    return state;
}

std::optional<MutterDisplayState> MutterDisplayState::parse(GVariant* reply) {
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"))) {
        return std::nullopt;
    }
    MutterDisplayState state;
    GVariant* monitors = nullptr;
    GVariant* logicals = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(reply, "(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", &state.serial, &monitors,
                  &logicals, &properties);

    GVariantIter monitorIter;
    g_variant_iter_init(&monitorIter, monitors);
    GVariant* entry = nullptr;
    while ((entry = g_variant_iter_next_value(&monitorIter))) {
        Monitor monitor;
        const gchar *connector, *vendor, *product, *serial;
        GVariant* modes = nullptr;
        GVariant* monitorProperties = nullptr;
        g_variant_get(entry, "((&s&s&s&s)@a(siiddada{sv})@a{sv})", &connector, &vendor, &product, &serial, &modes,
                      &monitorProperties);
        monitor.connector = connector;
        monitor.vendor = vendor;
        monitor.product = product;
        monitor.serial = serial;
        monitor.builtin = lookupBool(monitorProperties, "is-builtin");
        monitor.displayName = lookupString(monitorProperties, "display-name");
        GVariantIter modeIter;
        g_variant_iter_init(&modeIter, modes);
        GVariant* modeEntry = nullptr;
        while ((modeEntry = g_variant_iter_next_value(&modeIter))) {
            Mode mode;
            const gchar* id;
            gint32 width, height;
            double refresh, preferredScale;
            GVariant* scales = nullptr;
            GVariant* modeProperties = nullptr;
            g_variant_get(modeEntry, "(&siidd@ad@a{sv})", &id, &width, &height, &refresh, &preferredScale, &scales,
                          &modeProperties);
            mode.id = id;
            mode.width = width;
            mode.height = height;
            mode.refreshRate = refresh;
            mode.current = lookupBool(modeProperties, "is-current");
            mode.preferred = lookupBool(modeProperties, "is-preferred");
            monitor.modes.push_back(mode);
            g_variant_unref(scales);
            g_variant_unref(modeProperties);
            g_variant_unref(modeEntry);
        }
        state.monitors.push_back(std::move(monitor));
        g_variant_unref(modes);
        g_variant_unref(monitorProperties);
        g_variant_unref(entry);
    }

    guint32 layoutMode = 2;
    g_variant_lookup(properties, "layout-mode", "u", &layoutMode);
    state.logicalLayout = layoutMode != 1;

    GVariantIter logicalIter;
    g_variant_iter_init(&logicalIter, logicals);
    while ((entry = g_variant_iter_next_value(&logicalIter))) {
        LogicalMonitor logical;
        gint32 x, y;
        double scale;
        guint32 transform;
        gboolean primary;
        GVariant* connectors = nullptr;
        GVariant* logicalProperties = nullptr;
        g_variant_get(entry, "(iidub@a(ssss)@a{sv})", &x, &y, &scale, &transform, &primary, &connectors,
                      &logicalProperties);
        logical.x = x;
        logical.y = y;
        logical.scale = scale > 0 ? scale : 1;
        logical.transform = transform;
        logical.primary = primary;
        GVariantIter connectorIter;
        g_variant_iter_init(&connectorIter, connectors);
        const gchar *connector, *vendor, *product, *serial;
        while (g_variant_iter_next(&connectorIter, "(&s&s&s&s)", &connector, &vendor, &product, &serial)) {
            logical.connectors.push_back(connector);
        }
        // Its size is its first monitor's current mode, scaled down in the logical layout.
        if (!logical.connectors.empty()) {
            const Monitor* shown = state.monitor(logical.connectors.front());
            const Mode* mode = shown ? shown->currentMode() : nullptr;
            if (mode) {
                const double divisor = state.logicalLayout ? logical.scale : 1.0;
                int width = static_cast<int>(std::lround(mode->width / divisor));
                int height = static_cast<int>(std::lround(mode->height / divisor));
                if (swapsSides(transform)) std::swap(width, height);
                logical.width = width;
                logical.height = height;
            }
        }
        state.logicalMonitors.push_back(std::move(logical));
        g_variant_unref(connectors);
        g_variant_unref(logicalProperties);
        g_variant_unref(entry);
    }
    g_variant_unref(monitors);
    g_variant_unref(logicals);
    g_variant_unref(properties);
    return state;
}
