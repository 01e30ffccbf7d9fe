#pragma once
// The This Mac page's decisions, without widgets: the hero title, the order of the cards (the
// requirements card moves up while something is missing), the requirements card's desktop, rows and
// summary (what the chosen desktop backend needs: the X server's extensions, or the GNOME compositor's
// services and PipeWire), the
// code's display form, the icon of a trusted device from its name and the date it was trusted. Pure
// functions; ThisMacView draws them.

#include "CorvexAgent/Common/HostStatus.h"
#include "Platform/Desktop/HostReadiness.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ThisMacModel {

// What the host is doing, as the page's headline says it: not listening, asking the local user about
// a device, idle, or controlled (by name when known). `status` is the host's current status line.
std::string heroTitle(bool connected, const std::optional<std::string>& controllerName, const HostStatus& status = {});

enum class Card { hero, requirements, pairingAndNetwork, virtualDisplay, trusted };
std::vector<Card> cardOrder(const HostReadiness& readiness);

// The desktop the host serves, as the requirements card names it ("GNOME Wayland", "X11").
std::string desktopName(const HostReadiness& readiness);

// One row of the requirements card: screen capture, input control, sound capture, nearby discovery, in
// that order.
struct RequirementRow {
    std::string symbol;
    std::string title;
    bool available = false;
    // What it is needed for while available; one line on how to get it while missing.
    std::string detail;
};
std::vector<RequirementRow> requirementRows(const HostReadiness& readiness);
// The requirements card title's trailing text: ready, or how many rows are missing; while the host
// cannot listen (its line in `status`), never ready: the taken port, or that it accepts no connections.
std::string requirementsTrailing(const HostReadiness& readiness, const HostStatus& status = {});

// Two spaces between the halves of a six-character code.
std::string spaced(const std::string& code);
// The icon for a trusted device: the first of these its lower-cased name contains: "ipad", "iphone",
// "macbook", "imac", "mini", "studio", "mac"; else a display.
std::string glyph(const std::string& deviceName);
// The trust date (seconds since 1970) in the medium style, or a dash for an unknown date.
std::string dateText(int64_t since, const std::string& lang);
// The tunnel row's value.
std::string tailscaleText(const std::optional<std::string>& tailscaleIP);
// The trusted card title's trailing text: the count, none for an empty list.
std::optional<std::string> trustedTrailing(size_t count);

}  // namespace ThisMacModel
