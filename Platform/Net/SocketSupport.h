#pragma once
// Socket-level helpers shared by the TLS connection and listener of this module: applying and
// reading back TCP options, describing socket addresses, and working out a connected socket's path.
// Plain functions on file descriptors; callable from any thread.

#include "Platform/Net/Endpoint.h"
#include "Platform/Net/NetworkPath.h"
#include "Platform/Net/TransportParameters.h"

#include <optional>
#include <string>

struct sockaddr;

namespace SocketSupport {

// Applies every option; returns false when a required one (no-delay, keep-alive numbers, drop time)
// was refused. The traffic class is best effort.
bool apply(int fd, const TcpOptions& options);
// The options as the kernel reports them.
std::optional<TcpOptions> readBack(int fd);

// "192.0.2.1" / "fe80::1%eth0"; IPv4-mapped IPv6 addresses are shown as IPv4.
std::optional<Endpoint> endpointOf(const sockaddr* address);
std::optional<Endpoint> peerEndpoint(int fd);
std::optional<Endpoint> localEndpoint(int fd);

// The path of a connected socket: the interface owning the local address, its type, and how the
// peer is reached.
NetworkPath pathOf(int fd);

// Interface type from sysfs (/sys/class/net/<name>): loopback, Wi-Fi, cellular, wired Ethernet,
// or other (tunnels, bridges, virtual links). `isTunnel` tells tunnels apart within "other".
InterfaceType interfaceType(const std::string& name, bool* isTunnel = nullptr);

// True when `remote` and `local` have the same length as `mask`, the mask is not all zero, and
// (remote XOR local) AND mask is zero at every position.
bool onSubnet(const Bytes& remote, const Bytes& local, const Bytes& mask);

// Whether the kernel can carry TLS records on TCP sockets: its "tls" upper-layer protocol is loaded
// (listed in /proc/sys/net/ipv4/tcp_available_ulp). Read once; nothing is loaded for it.
bool kernelTlsAvailable();

}  // namespace SocketSupport
