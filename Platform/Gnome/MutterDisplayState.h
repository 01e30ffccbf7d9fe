#pragma once
// The GNOME compositor's monitor arrangement as its display-config service reports it
// (GetCurrentState): each logical monitor's place on the desktop, its scale, whether it is the primary,
// and the connectors (monitors) it shows, with each monitor's current mode. Read from the reply as
// it comes off the bus; `parse` is separate so it can be checked without a compositor.

#include "Platform/Gnome/GnomeBus.h"

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct MutterDisplayState {
    struct Mode {
        std::string id;
        int width = 0;
        int height = 0;
        double refreshRate = 0;
        bool current = false;
        bool preferred = false;
    };
    struct Monitor {
        std::string connector;
        std::string vendor, product, serial;
        std::string displayName;
        bool builtin = false;
        std::vector<Mode> modes;
        const Mode* currentMode() const;
    };
    struct LogicalMonitor {
        int x = 0, y = 0;
        int width = 0, height = 0;  // on the desktop (logical pixels)
        double scale = 1;
        uint32_t transform = 0;
        bool primary = false;
        std::vector<std::string> connectors;
    };

    uint32_t serial = 0;
    std::vector<Monitor> monitors;
    std::vector<LogicalMonitor> logicalMonitors;
    bool logicalLayout = true;  // layout mode 2: logical monitors are sized in scaled pixels

    const Monitor* monitor(const std::string& connector) const;
    // The logical monitor containing the desktop point, if any.
    const LogicalMonitor* logicalMonitorAt(int x, int y) const;

    // Asks the compositor; none with *error.
    static std::optional<MutterDisplayState> read(GnomeBus& bus, std::string* error);
    // From a GetCurrentState reply "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})".
    static std::optional<MutterDisplayState> parse(GVariant* reply);
};
