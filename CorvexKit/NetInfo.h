#pragma once
// This machine's addresses as the shell shows them and the host sends them: the preferred LAN IPv4
// address, and addresses of the outside mesh VPN (100.64.0.0/10, fd7a:115c:a1e0::/48) whose members
// can reach each other from anywhere. Synchronous and stateless; the host calls the tunnel lookup
// on a background queue. Each lookup has a pure form over an interface listing (for tests) and a
// live form over NetworkInterfaces::list().

#include "Platform/Core/NetworkInterfaces.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace NetInfo {

inline constexpr std::string_view pairedTunnelRouteFeature = "pairedTunnelRoute";
// The VPN service names its machines under this domain (a setting: callers may pass another).
inline constexpr std::string_view defaultTunnelHostSuffix = ".ts.net";
// The VPN's interface ("tailscale0" by default).
inline constexpr std::string_view tunnelInterfacePrefix = "tailscale";

// Preferred LAN address: that of the interface the default route leaves by (the lowest metric
// first; a tunnel's never, since a full-tunnel VPN does not make its address the LAN's), else of any
// up interface. Among several, the kernel's first physical ethernet/wifi interface comes first, then
// other physical ones, bridges, other virtual links (bonds, VLANs, veth) and last tunnels. Loopback,
// link-local, 0.0.0.0 and tunnel-range addresses are skipped.
std::optional<std::string> lanIPv4(const std::vector<InterfaceAddress>& interfaces,
                                   const std::vector<DefaultRoute>& defaultRoutes);
// First IPv4 address in 100.64.0.0/10 on any interface.
std::optional<std::string> tailscaleIPv4(const std::vector<InterfaceAddress>& interfaces);
// This machine's tunnel address on the VPN interface: IPv4 at once, else the last IPv6 one.
std::optional<std::string> localTailscaleAddress(const std::vector<InterfaceAddress>& interfaces);

// Live forms: nothing when the interface list cannot be read.
std::optional<std::string> lanIPv4();
std::optional<std::string> tailscaleIPv4();
std::optional<std::string> localTailscaleAddress();

// Whether a text (address or host name, possibly bracketed, zoned or with a trailing dot) names a
// tunnel member.
bool isTailscaleAddress(std::string_view text, std::string_view hostSuffix = defaultTunnelHostSuffix);

// Loopback, 0.0.0.0, link-local and tunnel-range IPv4 addresses (host order) are no LAN addresses.
bool isExcludedLANAddress(uint32_t address);

}  // namespace NetInfo
