#pragma once
// A TCP listener whose connections speak TLS-PSK. Each new connection is handed over *before* its
// TLS handshake, in state setup with its source endpoint known: the owner cancels a source it
// refuses before any handshake work, or starts it on its own queue (the handshake then runs as part
// of "preparing", so the owner's first-frame deadline covers it). Handshakes that fail are reported
// with their source and kind, so the owner can count wrong-key attempts apart from resets.
//
// Queues: all three handlers run on the queue given to start(). Methods may be called from any
// thread. Ownership: the owner holds the ListenerPtr for as long as it listens.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/Endpoint.h"
#include "Platform/Net/NetError.h"
#include "Platform/Net/TransportParameters.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct ListenerOptions {
    uint16_t port = 0;          // 0: any free port (read it back with port())
    std::string bindAddress;    // empty: every interface, IPv4 and IPv6
};

enum class HandshakeFailure {
    pskMismatch,  // bad record MAC / decrypt error: the client holds another pairing code
    refused,      // any other TLS failure: wrong version, no PSK suite, wrong identity
    reset,        // the peer closed or reset the socket during the handshake
    timedOut,     // the socket timed out during the handshake
    cancelled,    // the owner cancelled the connection during the handshake
};

// Which kind of handshake failure an error stands for.
HandshakeFailure handshakeFailureKind(const NetError& error);

struct HandshakeFailureReport {
    Endpoint source;  // the peer's address and port
    HandshakeFailure kind = HandshakeFailure::refused;
    NetError error;
    // The PSK identity the client named when the server had a key for it; empty otherwise.
    std::string identity;
};

class Listener;
using ListenerPtr = std::shared_ptr<Listener>;

struct ListenerCreation {
    ListenerPtr listener;          // set on success
    std::optional<NetError> error; // set on failure (port taken, address not available)
};

class Listener {
public:
    using StateHandler = std::function<void(const ListenerState&)>;
    using NewConnectionHandler = std::function<void(ConnectionPtr connection)>;
    using HandshakeFailureHandler = std::function<void(const HandshakeFailureReport& report)>;

    virtual ~Listener() = default;

    // Install before start().
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
    virtual void setHandshakeFailureHandler(HandshakeFailureHandler handler) = 0;

    virtual void start(DispatchQueuePtr queue) = 0;
    // Stops accepting. Connections already handed over are not affected.
    virtual void cancel() = 0;
    // The bound port.
    virtual std::optional<uint16_t> port() const = 0;

    // Binds now (so a taken port is reported here) and accepts once started.
    [[nodiscard]] static ListenerCreation create(ConnectionParameters parameters, ListenerOptions options);
};
