#pragma once
// The system's list of interface addresses (getifaddrs), each with what sysfs says about its
// interface: physical ethernet or wifi, bridge, tunnel; and the interfaces the default IPv4 routes
// leave by. The address helpers rank these; keeping the listing here lets them be tested on
// fixtures. Callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct InterfaceAddress {
    enum class Family { ipv4, ipv6 };
    enum class Kind {
        physicalEthernet,  // ARPHRD_ETHER backed by a device
        physicalWireless,
        bridge,
        tunnel,            // tun, WireGuard, sit/ipip/gre and similar point-to-point links
        loopback,
        other,             // veth, dummy, ifb and other virtual links
    };

    std::string name;
    uint32_t index = 0;  // the interface index (lower = enumerated earlier by the kernel)
    bool up = false;
    bool loopback = false;
    Kind kind = Kind::other;
    Family family = Family::ipv4;
    // Network byte order: 4 bytes for IPv4, 16 for IPv6.
    std::vector<uint8_t> address;
    uint32_t scopeID = 0;  // IPv6 zone (interface index) for link-local addresses
    // Length of the on-link prefix (the netmask's leading one bits): 24 for 192.168.1.5/24, 64 for most
    // IPv6 addresses. 0 when the system gave no netmask.
    unsigned prefixLength = 0;

    // Whether `other` (same family, network byte order) lies inside this address's on-link prefix.
    bool prefixContains(const std::vector<uint8_t>& other) const {
        if (other.size() != address.size() || prefixLength == 0 || prefixLength > address.size() * 8) return false;
        for (unsigned bit = 0; bit < prefixLength; ++bit) {
            const uint8_t mask = uint8_t(0x80u >> (bit % 8));
            if ((address[bit / 8] & mask) != (other[bit / 8] & mask)) return false;
        }
        return true;
    }

    // The IPv4 address as a host-order number (first octet most significant); 0 for IPv6.
    uint32_t ipv4HostOrder() const {
        if (family != Family::ipv4 || address.size() != 4) return 0;
        return (uint32_t(address[0]) << 24) | (uint32_t(address[1]) << 16) | (uint32_t(address[2]) << 8) | address[3];
    }
    // Numeric text: dotted decimal, or the IPv6 numeric form with "%zone" when scoped.
    std::string text() const;
};

// A default IPv4 route of the main routing table: the interface it leaves by and its metric (the
// kernel uses the lowest).
struct DefaultRoute {
    std::string interface;
    uint32_t metric = 0;
    bool operator==(const DefaultRoute&) const = default;
};

namespace NetworkInterfaces {

// IPv4 and IPv6 addresses in the system's order; nothing when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> list();

// The default routes that are up, from /proc/net/route; empty when there is none or it cannot be read.
std::vector<DefaultRoute> defaultRoutes();
// The same from the text of that file (header line, then one tab-separated route a line).
std::vector<DefaultRoute> parseDefaultRoutes(std::string_view routeTable);

}  // namespace NetworkInterfaces
