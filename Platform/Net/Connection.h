#pragma once
// A TCP+TLS connection (or an in-memory double) as the sessions use it: a state machine reported to
// one handler, ordered sends with one completion each, receives of a length range, and cancel.
//
// Queues: the owner hands its serial queue to start(); the state handler and every completion run
// on that queue, in the order the events happened. The methods themselves may be called from any
// thread. Sends and receives issued before the connection is ready wait for it.
// Ownership: the owner holds the ConnectionPtr; a started connection keeps itself alive until it is
// cancelled or has failed and its pending completions have run.

#include "Platform/Core/Bytes.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/Endpoint.h"
#include "Platform/Net/NetError.h"
#include "Platform/Net/NetworkPath.h"
#include "Platform/Net/TransportParameters.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct ConnectionState {
    // setup: created, not started. preparing: resolving, connecting or in the TLS handshake.
    // waiting: the network refused for now (refused, unreachable, name not resolved); the connection
    // tries again by itself and `error` says why it waits. ready: data flows. failed: gave up with
    // `error` (a TLS error in the handshake, a reset, a time-out). cancelled: cancel() was called.
    enum Kind { setup, preparing, waiting, ready, failed, cancelled };
    Kind kind = setup;
    std::optional<NetError> error;  // set for waiting and failed

    bool operator==(const ConnectionState&) const = default;
};

// Listeners report the same states (never preparing).
using ListenerState = ConnectionState;

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

class Connection {
public:
    using StateHandler = std::function<void(const ConnectionState&)>;
    // Nothing on success: the bytes were handed to the network. ECANCELED when the connection was
    // cancelled first, the failure's error when it failed first.
    using SendCompletion = std::function<void(const std::optional<NetError>& error)>;
    // data: up to the maximum asked for (may be empty with isComplete or an error). isComplete: the
    // peer ended the stream; no more data follows. error: the receive failed (ECANCELED after cancel()).
    using ReceiveCompletion = std::function<void(Bytes data, bool isComplete, const std::optional<NetError>& error)>;

    virtual ~Connection() = default;

    // A number unique in the process; stable for the connection's life (route identities, logs).
    virtual uint64_t id() const = 0;
    // The endpoint dialled, or for a connection from a listener the peer's address and port.
    virtual Endpoint endpoint() const = 0;

    // Install before start(); replaces any earlier handler.
    virtual void setStateHandler(StateHandler handler) = 0;
    // Starts connecting (or, for an accepted connection, the TLS handshake). Once only.
    virtual void start(DispatchQueuePtr queue) = 0;
    // Queues one message. Completions run in send order.
    virtual void send(Bytes content, SendCompletion completion) = 0;
    // Completes once at least `minimumLength` bytes (at most `maximumLength`) have arrived, or at the
    // end of the stream, or on an error. Receives complete in the order they were asked for.
    virtual void receive(size_t minimumLength, size_t maximumLength, ReceiveCompletion completion) = 0;
    // Ends the connection (a TLS close_notify when possible), reports `cancelled`, and completes
    // pending sends and receives with ECANCELED. Cancelling twice is harmless.
    virtual void cancel() = 0;

    virtual ConnectionState state() const = 0;
    // Known once the connection is ready (before that, endpoint() names the peer).
    virtual std::optional<NetworkPath> currentPath() const = 0;
    // The socket settings as the kernel reports them back; nothing before a socket exists.
    virtual std::optional<TcpOptions> socketOptions() const = 0;
    // A QUIC connection sends a keep-alive packet this often while otherwise idle and returns true;
    // a connection without QUIC under it changes nothing and returns false.
    virtual bool setQuicKeepAlive(double intervalSeconds) {
        (void)intervalSeconds;
        return false;
    }

    // A TLS-PSK connection to `endpoint` (host+port or a DNS-SD service, resolved when started).
    static ConnectionPtr create(Endpoint endpoint, ConnectionParameters parameters);

protected:
    static uint64_t nextId();
};
