#include "Platform/Net/SocketSupport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace SocketSupport {

namespace {

// DSCP AF41 (interactive video), in the upper six bits of the TOS / traffic-class byte.
constexpr int kInteractiveVideoTos = 0x88;
// SO_PRIORITY 5 ("video") is the highest value an unprivileged process may set.
constexpr int kInteractiveVideoPriority = 5;

bool setInt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

std::optional<int> getInt(int fd, int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, name, &value, &length) != 0) return std::nullopt;
    return value;
}

std::optional<Bytes> bytesOfAddress(const sockaddr* a) {
    if (!a) return std::nullopt;
    if (a->sa_family == AF_INET) {
        const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr);
        return Bytes(p, p + 4);
    }
    if (a->sa_family == AF_INET6) {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr;
        return Bytes(p, p + 16);
    }
    return std::nullopt;
}

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool apply(int fd, const TcpOptions& o) {
    bool ok = setInt(fd, IPPROTO_TCP, TCP_NODELAY, o.noDelay ? 1 : 0);
    ok = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, o.keepAlive ? 1 : 0) && ok;
    if (o.keepAlive) {
        if (o.keepAliveIdleSeconds > 0) ok = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, o.keepAliveIdleSeconds) && ok;
        if (o.keepAliveIntervalSeconds > 0) ok = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, o.keepAliveIntervalSeconds) && ok;
        if (o.keepAliveCount > 0) ok = setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, o.keepAliveCount) && ok;
    }
    if (o.dropTimeSeconds > 0) ok = setInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, o.dropTimeSeconds * 1000) && ok;
    if (o.interactiveVideo) {
        // Best effort: an IPv6 socket carries IPv4-mapped traffic too, so both are set.
        (void)setInt(fd, IPPROTO_IP, IP_TOS, kInteractiveVideoTos);
        (void)setInt(fd, IPPROTO_IPV6, IPV6_TCLASS, kInteractiveVideoTos);
        (void)setInt(fd, SOL_SOCKET, SO_PRIORITY, kInteractiveVideoPriority);
    }
    return ok;
}

std::optional<TcpOptions> readBack(int fd) {
    const auto noDelay = getInt(fd, IPPROTO_TCP, TCP_NODELAY);
    const auto keepAlive = getInt(fd, SOL_SOCKET, SO_KEEPALIVE);
    if (!noDelay || !keepAlive) return std::nullopt;
    TcpOptions o;
    o.noDelay = *noDelay != 0;
    o.keepAlive = *keepAlive != 0;
    o.keepAliveIdleSeconds = getInt(fd, IPPROTO_TCP, TCP_KEEPIDLE).value_or(0);
    o.keepAliveIntervalSeconds = getInt(fd, IPPROTO_TCP, TCP_KEEPINTVL).value_or(0);
    o.keepAliveCount = getInt(fd, IPPROTO_TCP, TCP_KEEPCNT).value_or(0);
    o.dropTimeSeconds = getInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT).value_or(0) / 1000;
    const int priority = getInt(fd, SOL_SOCKET, SO_PRIORITY).value_or(0);
    o.interactiveVideo = priority == kInteractiveVideoPriority;
    return o;
}

std::optional<Endpoint> endpointOf(const sockaddr* a) {
    if (!a) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return Endpoint::hostPort(text, ntohs(in->sin_port));
    }
    if (a->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text, sizeof text);
            return Endpoint::hostPort(text, ntohs(in6->sin6_port));
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        std::string host = text;
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && in6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            host += "%";
            host += if_indextoname(in6->sin6_scope_id, name) ? std::string(name) : std::to_string(in6->sin6_scope_id);
        }
        return Endpoint::hostPort(host, ntohs(in6->sin6_port));
    }
    return std::nullopt;
}

std::optional<Endpoint> peerEndpoint(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    return endpointOf(reinterpret_cast<const sockaddr*>(&storage));
}

std::optional<Endpoint> localEndpoint(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    return endpointOf(reinterpret_cast<const sockaddr*>(&storage));
}

InterfaceType interfaceType(const std::string& name, bool* isTunnel) {
    if (isTunnel) *isTunnel = false;
    const std::string base = "/sys/class/net/" + name;
    const std::string typeText = readFirstLine(base + "/type");
    const int arpType = typeText.empty() ? -1 : std::atoi(typeText.c_str());
    if (arpType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
    std::string devtype;
    {
        std::ifstream uevent(base + "/uevent");
        std::string line;
        while (std::getline(uevent, line)) {
            if (line.rfind("DEVTYPE=", 0) == 0) devtype = line.substr(8);
        }
    }
    const bool tunnel = arpType == ARPHRD_NONE || arpType == ARPHRD_TUNNEL || arpType == ARPHRD_TUNNEL6 ||
                        arpType == ARPHRD_SIT || arpType == ARPHRD_IPGRE || arpType == ARPHRD_PPP ||
                        devtype == "wireguard" || exists(base + "/tun_flags");
    if (tunnel) {
        if (isTunnel) *isTunnel = true;
        return InterfaceType::other;
    }
    if (devtype == "wlan" || exists(base + "/wireless") || exists(base + "/phy80211")) return InterfaceType::wifi;
    if (devtype == "wwan") return InterfaceType::cellular;
    // Bridges, veth pairs and other virtual links are not a wire the user plugged in.
    if (arpType == ARPHRD_ETHER && devtype.empty() && exists(base + "/device")) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

bool onSubnet(const Bytes& remote, const Bytes& local, const Bytes& mask) {
    if (remote.size() != local.size() || remote.size() != mask.size()) return false;
    bool anyMask = false;
    for (size_t i = 0; i < mask.size(); ++i) {
        anyMask = anyMask || mask[i] != 0;
        if (((remote[i] ^ local[i]) & mask[i]) != 0) return false;
    }
    return anyMask;
}

NetworkPath pathOf(int fd) {
    NetworkPath path;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        path.satisfied = false;
        return path;
    }
    path.localEndpoint = endpointOf(reinterpret_cast<sockaddr*>(&local));
    path.remoteEndpoint = endpointOf(reinterpret_cast<sockaddr*>(&peer));
    // Compare in the folded form, so an IPv4 peer on a dual-stack socket matches IPv4 interface addresses.
    const auto localBytes = path.localEndpoint ? path.localEndpoint->addressBytes() : std::nullopt;
    const auto remoteBytes = path.remoteEndpoint ? path.remoteEndpoint->addressBytes() : std::nullopt;

    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return path;
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !localBytes) continue;
        const auto address = bytesOfAddress(entry->ifa_addr);
        if (!address || *address != *localBytes) continue;
        bool tunnel = false;
        NetworkInterface nic{entry->ifa_name, if_nametoindex(entry->ifa_name), interfaceType(entry->ifa_name, &tunnel)};
        path.expensive = path.expensive || nic.type == InterfaceType::cellular;
        if (nic.type == InterfaceType::loopback) {
            path.reach = PathReach::loopback;
        } else if (tunnel) {
            path.reach = PathReach::tunnel;
        } else if (remoteBytes && entry->ifa_netmask) {
            const auto mask = bytesOfAddress(entry->ifa_netmask);
            if (mask && onSubnet(*remoteBytes, *address, *mask)) path.reach = PathReach::lan;
        }
        path.interfaces.push_back(std::move(nic));
        break;
    }
    if (remoteBytes && localBytes && *remoteBytes == *localBytes) {
        path.reach = PathReach::loopback;  // to one of our own addresses: the kernel loops it back
    }
    return path;
}

bool kernelTlsAvailable() {
    static const bool available = [] {
        std::ifstream list("/proc/sys/net/ipv4/tcp_available_ulp");
        std::string name;
        while (list >> name) {
            if (name == "tls") return true;
        }
        return false;
    }();
    return available;
}

}  // namespace SocketSupport
