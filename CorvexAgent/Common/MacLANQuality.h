#pragma once
// Whether a connection runs over a direct local network: the condition under which a viewer asks for
// the larger LAN bitrate budget and a host grants it. Pure; callable from any queue.

#include "Platform/Net/NetworkPath.h"

#include <optional>

namespace MacLANQuality {

// True only for a path that is usable, neither expensive nor constrained, uses no interface of the
// type `other`, and whose remote endpoint is an IP address on the subnet of one of this computer's
// interfaces (the Net layer reports that as PathReach::lan; IPv4-mapped addresses count as IPv4).
bool isDirect(const std::optional<NetworkPath>& path);

}  // namespace MacLANQuality
