#include "Platform/Core/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

InterfaceAddress::Kind classify(const std::string& name, bool loopback) {
    if (loopback) return InterfaceAddress::Kind::loopback;
    const std::string sys = "/sys/class/net/" + name;
    int type = -1;
    std::ifstream(sys + "/type") >> type;
    if (exists(sys + "/bridge")) return InterfaceAddress::Kind::bridge;
    switch (type) {
    case ARPHRD_NONE:  // tun devices, WireGuard, the mesh VPN's interface
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_PPP:
        return InterfaceAddress::Kind::tunnel;
    default:
        break;
    }
    if (exists(sys + "/wireless") || exists(sys + "/phy80211")) return InterfaceAddress::Kind::physicalWireless;
    if (type == ARPHRD_ETHER && exists(sys + "/device")) return InterfaceAddress::Kind::physicalEthernet;
    if (exists(sys + "/tun_flags")) return InterfaceAddress::Kind::tunnel;
    return InterfaceAddress::Kind::other;
}

// The number of leading one bits of a netmask.
unsigned prefixBits(const uint8_t* mask, size_t size) {
    unsigned bits = 0;
    for (size_t i = 0; i < size; ++i) {
        for (uint8_t m = 0x80; m != 0; m >>= 1) {
            if ((mask[i] & m) == 0) return bits;
            ++bits;
        }
    }
    return bits;
}

}  // namespace

std::string InterfaceAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (family == Family::ipv4 && address.size() == 4) {
        if (!::inet_ntop(AF_INET, address.data(), buffer, sizeof buffer)) return {};
        return buffer;
    }
    if (family == Family::ipv6 && address.size() == 16) {
        if (!::inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer)) return {};
        std::string out = buffer;
        if (scopeID != 0) {
            char zone[IF_NAMESIZE] = {};
            out += "%";
            out += ::if_indextoname(scopeID, zone) ? std::string(zone) : std::to_string(scopeID);
        }
        return out;
    }
    return {};
}

namespace NetworkInterfaces {

std::optional<std::vector<InterfaceAddress>> list() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    std::map<std::string, InterfaceAddress::Kind> kinds;  // sysfs is read once per interface
    for (const ifaddrs* a = head; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_name) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        InterfaceAddress entry;
        entry.name = a->ifa_name;
        entry.index = ::if_nametoindex(a->ifa_name);
        entry.up = (a->ifa_flags & IFF_UP) != 0;
        entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        auto known = kinds.find(entry.name);
        if (known == kinds.end()) known = kinds.emplace(entry.name, classify(entry.name, entry.loopback)).first;
        entry.kind = known->second;
        if (family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
            entry.family = InterfaceAddress::Family::ipv4;
            entry.address.assign(bytes, bytes + 4);
            if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET) {
                const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
                entry.prefixLength = prefixBits(reinterpret_cast<const uint8_t*>(&mask->sin_addr), 4);
            }
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
            entry.family = InterfaceAddress::Family::ipv6;
            entry.address.assign(bytes, bytes + 16);
            entry.scopeID = sin6->sin6_scope_id;
            if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET6) {
                const auto* mask = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
                entry.prefixLength = prefixBits(reinterpret_cast<const uint8_t*>(&mask->sin6_addr), 16);
            }
        }
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(head);
    return out;
}

std::vector<DefaultRoute> defaultRoutes() {
    std::ifstream file("/proc/net/route");
    if (!file) return {};
    std::stringstream text;
    text << file.rdbuf();
    return parseDefaultRoutes(text.str());
}

std::vector<DefaultRoute> parseDefaultRoutes(std::string_view routeTable) {
    constexpr unsigned long kRouteUp = 0x1;  // RTF_UP
    std::vector<DefaultRoute> out;
    std::istringstream lines{std::string(routeTable)};
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the numbers are hexadecimal
        // except the counters and the metric.
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, mask;
        unsigned long refs = 0, use = 0, metric = 0;
        if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) continue;
        const auto hex = [](const std::string& field, unsigned long& value) {
            const char* end = field.data() + field.size();
            const auto [stop, error] = std::from_chars(field.data(), end, value, 16);
            return error == std::errc() && stop == end;
        };
        unsigned long dest = 1, netmask = 1, routeFlags = 0;
        if (!hex(destination, dest) || !hex(mask, netmask) || !hex(flags, routeFlags)) continue;
        if (dest != 0 || netmask != 0 || !(routeFlags & kRouteUp) || metric > UINT32_MAX) continue;
        out.push_back({name, uint32_t(metric)});
    }
    return out;
}

}  // namespace NetworkInterfaces
