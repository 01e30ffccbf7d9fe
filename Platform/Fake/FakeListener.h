#pragma once
// In-memory Listener double: the test plays the viewer with connect(), which hands the server end of
// a FakeConnection pair to the new-connection handler (on the listener's queue, before any
// handshake, like the real one). Keys that differ fail both ends' handshake once the server end is
// started, and the failure is reported with its source as a PSK mismatch. The parameters' key-check
// gate is asked as the handshake runs, as the real listener asks it.
//
// Single-threaded (ManualLoop). Owned by the test or by the code under test.

#include "Platform/Fake/FakeConnection.h"
#include "Platform/Net/Listener.h"

#include <memory>
#include <vector>

class FakeListener final : public Listener, public std::enable_shared_from_this<FakeListener> {
public:
    explicit FakeListener(ConnectionParameters parameters, uint16_t port = 52525,
                          Endpoint localEndpoint = Endpoint::hostPort("192.0.2.1", 52525));

    // Listener
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void setNewConnectionHandler(NewConnectionHandler handler) override { newConnectionHandler_ = std::move(handler); }
    void setHandshakeFailureHandler(HandshakeFailureHandler handler) override { failureHandler_ = std::move(handler); }
    void start(DispatchQueuePtr queue) override;
    void cancel() override;
    std::optional<uint16_t> port() const override { return port_; }

    // A client from `source` dials in with `clientParameters`. Returns the client end (not started).
    // Before start() or after cancel() nobody answers: the client waits with "connection refused".
    std::shared_ptr<FakeConnection> connect(Endpoint source, const ConnectionParameters& clientParameters);
    // The listener fails with `error`.
    void fail(NetError error);

    // Counters.
    const std::vector<std::shared_ptr<FakeConnection>>& accepted() const { return accepted_; }
    const std::vector<HandshakeFailureReport>& handshakeFailures() const { return failures_; }
    bool isStarted() const { return queue_ != nullptr; }
    bool isCancelled() const { return cancelled_; }

private:
    void report(ListenerState state);

    ConnectionParameters parameters_;
    uint16_t port_;
    Endpoint localEndpoint_;
    DispatchQueuePtr queue_;
    bool cancelled_ = false;
    StateHandler stateHandler_;
    NewConnectionHandler newConnectionHandler_;
    HandshakeFailureHandler failureHandler_;
    std::vector<std::shared_ptr<FakeConnection>> accepted_;
    std::vector<HandshakeFailureReport> failures_;
};
