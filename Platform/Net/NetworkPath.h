#pragma once
// What a connection runs over, as the session code reads it: whether it is usable, whether it costs
// money or is constrained, which interfaces it uses, and both endpoints. A snapshot taken when the
// connection became ready; a value type, usable on any queue.

#include "Platform/Net/Endpoint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class InterfaceType { wifi, wiredEthernet, cellular, loopback, other };

struct NetworkInterface {
    std::string name;   // "eth0", "wlp2s0", "lo"
    uint32_t index = 0;
    InterfaceType type = InterfaceType::other;
    bool operator==(const NetworkInterface&) const = default;
};

// How the peer is reached: the same machine, a directly attached network (the peer is on the
// subnet of the interface in use), a tunnel or VPN interface, or through a router.
enum class PathReach { loopback, lan, tunnel, routed };

struct NetworkPath {
    bool satisfied = true;
    // Not known on this platform unless the interface tells (a cellular modem is expensive).
    bool expensive = false;
    bool constrained = false;
    std::vector<NetworkInterface> interfaces;  // the interfaces the connection uses
    PathReach reach = PathReach::routed;
    std::optional<Endpoint> localEndpoint;
    std::optional<Endpoint> remoteEndpoint;    // IPv6 link-local hosts keep their "%zone"

    bool usesInterfaceType(InterfaceType type) const {
        for (const auto& i : interfaces) {
            if (i.type == type) return true;
        }
        return false;
    }
};
