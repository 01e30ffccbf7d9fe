#include "CorvexKit/NetInfo.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <tuple>

namespace NetInfo {
namespace {

bool inTunnelRange(uint32_t a) { return (a & 0xFFC00000u) == 0x64400000u; }

bool isPhysical(const InterfaceAddress& i) {
    return i.kind == InterfaceAddress::Kind::physicalEthernet || i.kind == InterfaceAddress::Kind::physicalWireless;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A decimal number 0...255, leading zeros allowed ("064").
std::optional<int> octet(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 255) return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::string> lanIPv4(const std::vector<InterfaceAddress>& interfaces,
                                   const std::vector<DefaultRoute>& defaultRoutes) {
    // The counterpart of "en0": the physical interface the kernel enumerated first.
    std::optional<uint32_t> primaryIndex;
    for (const InterfaceAddress& i : interfaces)
        if (isPhysical(i) && (!primaryIndex || i.index < *primaryIndex)) primaryIndex = i.index;

    auto kindRank = [&](const InterfaceAddress& i) {
        if (isPhysical(i)) return i.index == primaryIndex ? 0 : 1;
        switch (i.kind) {
        case InterfaceAddress::Kind::bridge: return 2;
        case InterfaceAddress::Kind::tunnel: return 4;
        default: return 3;
        }
    };
    // The lowest metric of a default route that leaves by this interface; none for a tunnel's.
    auto routeMetric = [&](const InterfaceAddress& i) {
        std::optional<uint32_t> metric;
        if (i.kind == InterfaceAddress::Kind::tunnel) return metric;
        for (const DefaultRoute& r : defaultRoutes)
            if (r.interface == i.name && (!metric || r.metric < *metric)) metric = r.metric;
        return metric;
    };

    const InterfaceAddress* best = nullptr;
    std::tuple<bool, uint32_t, int> bestKey{};
    for (const InterfaceAddress& i : interfaces) {
        if (!i.up || i.loopback || i.kind == InterfaceAddress::Kind::loopback) continue;
        if (i.family != InterfaceAddress::Family::ipv4 || isExcludedLANAddress(i.ipv4HostOrder())) continue;
        const auto metric = routeMetric(i);
        const std::tuple<bool, uint32_t, int> key{!metric, metric.value_or(0), kindRank(i)};
        if (!best || key < bestKey) {
            best = &i;
            bestKey = key;
        }
    }
    if (!best) return std::nullopt;
    return best->text();
}

std::optional<std::string> tailscaleIPv4(const std::vector<InterfaceAddress>& interfaces) {
    for (const InterfaceAddress& i : interfaces)
        if (i.family == InterfaceAddress::Family::ipv4 && inTunnelRange(i.ipv4HostOrder())) return i.text();
    return std::nullopt;
}

std::optional<std::string> localTailscaleAddress(const std::vector<InterfaceAddress>& interfaces) {
    std::optional<std::string> ipv6;
    for (const InterfaceAddress& i : interfaces) {
        if (!i.up || !startsWith(i.name, tunnelInterfacePrefix)) continue;
        const std::string text = i.text();
        if (text.empty() || !isTailscaleAddress(text)) continue;
        if (i.family == InterfaceAddress::Family::ipv4) return text;
        ipv6 = text;
    }
    return ipv6;
}

std::optional<std::string> lanIPv4() {
    const auto list = NetworkInterfaces::list();
    return list ? lanIPv4(*list, NetworkInterfaces::defaultRoutes()) : std::nullopt;
}

std::optional<std::string> tailscaleIPv4() {
    const auto list = NetworkInterfaces::list();
    return list ? tailscaleIPv4(*list) : std::nullopt;
}

std::optional<std::string> localTailscaleAddress() {
    const auto list = NetworkInterfaces::list();
    return list ? localTailscaleAddress(*list) : std::nullopt;
}

bool isTailscaleAddress(std::string_view input, std::string_view hostSuffix) {
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!input.empty() && isSpace(input.front())) input.remove_prefix(1);
    while (!input.empty() && isSpace(input.back())) input.remove_suffix(1);
    std::string text(input);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (const size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    if (!text.empty() && text.back() == '.') text.pop_back();

    if (text.find(':') != std::string::npos) {
        uint8_t bytes[16];
        if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
        static const uint8_t prefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
        return std::equal(prefix, prefix + 6, bytes);
    }
    std::string suffix(hostSuffix);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (!suffix.empty() && endsWith(text, suffix)) return text.size() > suffix.size();

    std::vector<std::string_view> parts;
    std::string_view rest = text;
    for (;;) {
        const size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() != 4) return false;
    std::optional<int> octets[4];
    for (size_t i = 0; i < 4; ++i)
        if (!(octets[i] = octet(parts[i]))) return false;
    return *octets[0] == 100 && *octets[1] >= 64 && *octets[1] <= 127;
}

bool isExcludedLANAddress(uint32_t a) {
    return a == 0 || (a >> 24) == 127 || (a & 0xFFFF0000u) == 0xA9FE0000u || inTunnelRange(a);
}

}  // namespace NetInfo
