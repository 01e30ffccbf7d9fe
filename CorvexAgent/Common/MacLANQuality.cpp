#include "CorvexAgent/Common/MacLANQuality.h"

namespace MacLANQuality {

bool isDirect(const std::optional<NetworkPath>& path) {
    if (!path || !path->satisfied || path->expensive || path->constrained) return false;
    if (path->usesInterfaceType(InterfaceType::other)) return false;
    if (!path->remoteEndpoint || !path->remoteEndpoint->isHostPort()) return false;
    // A host name is not an address: only a numeric peer can be placed on a subnet.
    if (!path->remoteEndpoint->addressBytes()) return false;
    return path->reach == PathReach::lan;
}

}  // namespace MacLANQuality
