#pragma once
// Resolves a DNS-SD service endpoint to a host address and port through the discovery daemon.
// Module-private: connections to a discovered service call it before connecting.

#include "Platform/Net/Endpoint.h"
#include "Platform/Net/NetError.h"

#include <functional>
#include <memory>
#include <optional>

namespace ServiceResolver {

class Request {
public:
    virtual ~Request() = default;
};

// `done` runs once, on a thread of the discovery client, with a host+port endpoint (an IPv6
// link-local address carries its zone) or a DNS error. Destroying the request abandons it.
std::unique_ptr<Request> resolve(const Endpoint& service,
                                 std::function<void(std::optional<Endpoint> resolved, std::optional<NetError> error)> done);

}  // namespace ServiceResolver
