#pragma once
// Where a listener's socket is bound, shared by the TCP (TLS) and UDP (QUIC) listeners: the address
// the options name, or with none every interface (one IPv6 socket that takes IPv4 too, or IPv4 alone
// on a machine without IPv6). Module-private: it carries Asio types, so only this module's .cpp files
// include it. Runs on whichever thread binds the listener (its strand or its creator).

#include "Platform/Net/Listener.h"
#include "Platform/Net/NetError.h"

#include <asio.hpp>

#include <optional>
#include <system_error>

namespace ListenerBinding {

// Opens and binds `socket` (an acceptor or a datagram socket). `beforeBind` sets the options that
// must come before bind (address reuse). On failure the socket is closed again and the error says
// why: an unparsable address is "address not available", the rest the system's own error.
template <typename Socket, typename BeforeBind>
[[nodiscard]] std::optional<NetError> bind(Socket& socket, const ListenerOptions& options, BeforeBind&& beforeBind) {
    using Protocol = typename Socket::protocol_type;
    using Endpoint = typename Socket::endpoint_type;
    const bool everyInterface = options.bindAddress.empty();
    std::error_code ec;
    Endpoint endpoint;
    if (everyInterface) {
        endpoint = Endpoint(Protocol::v6(), options.port);
    } else {
        const auto address = asio::ip::make_address(options.bindAddress, ec);
        if (ec) return NetError::posix(PosixCode::addressNotAvailable);
        endpoint = Endpoint(address, options.port);
    }
    socket.open(endpoint.protocol(), ec);
    if (ec && everyInterface) {
        // No IPv6 on this machine: listen on IPv4 only.
        endpoint = Endpoint(Protocol::v4(), options.port);
        ec.clear();
        socket.open(endpoint.protocol(), ec);
    }
    if (ec) return NetError::fromErrno(ec.value());
    beforeBind(socket);
    if (everyInterface && endpoint.protocol() == Protocol::v6()) {
        socket.set_option(asio::ip::v6_only(false), ec);
        ec.clear();
    }
    socket.bind(endpoint, ec);
    if (ec) {
        std::error_code ignored;
        socket.close(ignored);
        return NetError::fromErrno(ec.value());
    }
    return std::nullopt;
}

template <typename Socket>
[[nodiscard]] std::optional<NetError> bind(Socket& socket, const ListenerOptions& options) {
    return bind(socket, options, [](Socket&) {});
}

}  // namespace ListenerBinding
