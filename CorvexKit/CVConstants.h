#pragma once
// Protocol constants shared by host and viewer. Immutable; usable from any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

// How the viewer's discovery browses for hosts: a DNS-SD service type in a domain, with TXT
// records. A plain value; the discovery backend turns it into its own browse request.
struct BrowseDescriptor {
    std::string_view type;
    std::string_view domain;
    bool withTXT = false;
};

namespace CVConstants {

// The host's TCP listening port and the port a viewer dials.
inline constexpr uint16_t port = 52525;
// The protocol version a viewer states in `hello`.
inline constexpr int protocolVersion = 1;
// The largest frame payload a receiver accepts (16 MiB). A header announcing more breaks the stream.
inline constexpr uint32_t maxFramePayload = 16u * 1024u * 1024u;
// The DNS-SD service type the host advertises and the viewer browses.
inline constexpr std::string_view bonjourType = "_corvex._tcp";
inline constexpr BrowseDescriptor nearbyMacBrowseDescriptor{bonjourType, "local.", true};

}  // namespace CVConstants
