#pragma once
// How the listener hands an accepted socket to a TLS connection (server side). Module-private.

#include "Platform/Net/Connection.h"

#include <functional>

namespace TlsAccept {
// Takes ownership of `fd`. `onHandshakeFailure` runs on the I/O strand with the error and the PSK
// identity the client named if a key was found for it (else empty) when the TLS handshake fails (or is cancelled) before
// the connection becomes ready.
ConnectionPtr makeConnection(int fd, Endpoint source, const ConnectionParameters& parameters,
                             std::function<void(const NetError&, const std::string&)> onHandshakeFailure);
}  // namespace TlsAccept
