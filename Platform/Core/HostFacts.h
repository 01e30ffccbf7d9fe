#pragma once
// Raw facts about this machine, read from the system each time they are asked for.

#include <optional>
#include <string>
#include <vector>

namespace HostFacts {

// The user-facing computer name: PRETTY_HOSTNAME from /etc/machine-info, else the host name.
// Empty when neither can be read.
std::string computerName();
// The hardware product name (DMI product_name), trimmed; nothing when unreadable.
std::optional<std::string> productName();
// The hardware model family (DMI product_family, else board_name); nothing when unreadable.
std::optional<std::string> productModel();

struct LinkAddress {
    std::string interfaceName;
    std::vector<unsigned char> address;  // hardware address bytes
    bool physical = false;               // backed by a device (not a bridge, tunnel or virtual link)
    bool wireless = false;
};
// Link-layer addresses of the interfaces in the system's list order; empty when the list cannot be read.
std::vector<LinkAddress> linkAddresses();

}  // namespace HostFacts
