#pragma once
// The identity rules of DisplaySystem, kept pure so the RandR backend and the simulation report the same
// facts and tests need no server:
// - UUID: name-based (SHA-1) over EDID vendor/product/serial plus the connector name, or over the
//   connector name alone when there is no EDID (dummy outputs, some virtual outputs);
// - ours: a monitor/output named "ORVANE-…", reported with vendor 7761 and model 17238;
// - physical: connected, not ours, not a driver's virtual output ("VIRTUAL*");
// - built-in: eDP / LVDS / DSI connectors.

#include "Platform/Desktop/DisplaySystem.h"
#include "Platform/Desktop/Edid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DisplayIdentity {

// Lower-case canonical text of a version-5 UUID in our own namespace.
std::string uuidFor(uint32_t vendor, uint32_t product, uint32_t serial, std::string_view connector);
std::string uuidForConnector(std::string_view connector);

bool isBuiltInConnector(std::string_view connector);
bool isDriverVirtualConnector(std::string_view connector);
bool isOwnName(std::string_view name);

// The server name of our virtual display with this serial ("ORVANE-0000ab12").
std::string ownName(uint32_t serial);
// The name of a further mode of that display ("ORVANE-0000ab12-2560x1440@60"): server mode names are
// unique, and every mode of the display names it.
std::string ownModeName(uint32_t serial, int width, int height, double refreshHz);
// The display a name of ours belongs to: the display's own name for any of its modes' names, the
// name unchanged for any other.
std::string ownDisplayName(std::string_view name);

// Fills uuid, vendor/model/serial, productName, millimetres, builtIn and physical of a display from its
// connector and (optional) EDID. Our own displays get the own vendor/model pair whatever EDID they carry.
void describe(DisplayDescription& display, const std::optional<EdidInfo>& edid);

// Over one listing whose rootBounds are filled in: marks `main` (the primary when it is active, else the
// active display at root (0,0)), `mirrored` (two active displays showing the picture from the same origin), and sets
// `bounds` to global coordinates (the main display's origin at (0,0)).
void markMainAndMirrored(std::vector<DisplayDescription>& displays, DisplayID primary);

}  // namespace DisplayIdentity
