#pragma once
// In-memory Connection double for session tests: two ends joined back to back, delivering bytes
// through their owners' queues (ManualLoop queues in tests, so everything is deterministic and
// nothing sleeps). Knobs: a handshake that fails with a given error, a path, held send completions,
// an injected failure or waiting state, the end of one direction's stream. Counters: every message
// sent, every state reported, the queue it was started on.
//
// Single-threaded: use it only from the ManualLoop's thread. Owned by the test; each end keeps its
// peer alive.

#include "Platform/Net/Connection.h"

#include <deque>
#include <memory>
#include <optional>
#include <vector>

class FakeConnection final : public Connection, public std::enable_shared_from_this<FakeConnection> {
public:
    struct Pair {
        std::shared_ptr<FakeConnection> client;  // endpoint() = the server's endpoint
        std::shared_ptr<FakeConnection> server;  // endpoint() = the client's source
    };

    // Both ends become ready once both are started, unless `handshakeError` is set: then both fail
    // with it (a PSK mismatch is TlsAlert::badRecordMac) and no byte is ever delivered.
    static Pair makePair(Endpoint clientSource = Endpoint::hostPort("192.0.2.10", 50000),
                         Endpoint serverEndpoint = Endpoint::hostPort("192.0.2.1", 52525),
                         std::optional<NetError> handshakeError = std::nullopt);
    // An end with nobody behind it: once started it waits with `error` (connection refused by default)
    // until the test calls fail() or the owner cancels.
    static std::shared_ptr<FakeConnection> unreachable(Endpoint endpoint,
                                                       NetError error = NetError::posix(PosixCode::connectionRefused));

    FakeConnection(Endpoint endpoint, Endpoint localEndpoint);

    // Connection
    uint64_t id() const override { return id_; }
    Endpoint endpoint() const override { return endpoint_; }
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void start(DispatchQueuePtr queue) override;
    void send(Bytes content, SendCompletion completion) override;
    void receive(size_t minimumLength, size_t maximumLength, ReceiveCompletion completion) override;
    void cancel() override;
    ConnectionState state() const override { return state_; }
    std::optional<NetworkPath> currentPath() const override;
    std::optional<TcpOptions> socketOptions() const override { return tcpOptions_; }
    bool setQuicKeepAlive(double intervalSeconds) override {
        if (!quic_) return false;
        quicKeepAlive_ = intervalSeconds;
        return true;
    }

    // Knobs.
    void setPath(NetworkPath path) { path_ = std::move(path); }
    void setSocketOptions(TcpOptions options) { tcpOptions_ = options; }
    // Plays a QUIC connection: takes a keep-alive interval (read back with quicKeepAlive()).
    void setCarriesQuic(bool quic) { quic_ = quic; }
    // While held, send completions wait for releaseSendCompletions() (the bytes still reach the peer).
    void setHoldSendCompletions(bool hold) { holdSendCompletions_ = hold; }
    void releaseSendCompletions();
    // This end fails now with `error`; the peer's stream breaks with a connection reset.
    void fail(NetError error);
    // Reports waiting with `error` (only before ready).
    void wait(NetError error);
    // Ends the stream towards the peer, as a peer closing its side cleanly would.
    void finish();
    // Decides the handshake when both ends have started (as a server's key lookup does), unless a
    // handshake error was given: its error fails both ends, nothing lets them become ready.
    void setHandshakeCheck(std::function<std::optional<NetError>()> check) { handshakeCheck_ = std::move(check); }
    // Called with this end's failure when its handshake fails (the fake listener counts them).
    void setHandshakeFailureObserver(std::function<void(const NetError&)> observer) {
        handshakeObserver_ = std::move(observer);
    }
    // The listener owner's key-check gate for this (server) end, asked when the handshake runs: a
    // refusal fails both ends with unknown_psk_identity before the keys are compared; otherwise
    // `end` hears how the comparison came out before either end does.
    void setKeyCheck(std::function<bool()> begin, std::function<void(KeyCheckEnd)> end) {
        keyCheckBegin_ = std::move(begin);
        keyCheckEnd_ = std::move(end);
    }

    // Counters.
    const std::vector<Bytes>& sentMessages() const { return sent_; }
    const std::vector<ConnectionState>& stateHistory() const { return history_; }
    const DispatchQueuePtr& queue() const { return queue_; }
    bool isStarted() const { return started_; }
    size_t pendingReceives() const { return receives_.size(); }
    size_t heldSendCompletions() const { return heldCompletions_.size(); }
    std::shared_ptr<FakeConnection> peer() const { return peer_.lock(); }
    std::optional<double> quicKeepAlive() const { return quicKeepAlive_; }

private:
    struct PendingReceive {
        size_t minimum;
        size_t maximum;
        ReceiveCompletion completion;
    };
    struct PendingSend {
        Bytes content;
        SendCompletion completion;
    };

    static void link(const std::shared_ptr<FakeConnection>& a, const std::shared_ptr<FakeConnection>& b);
    void setState(ConnectionState state);
    void becomeReadyIfBothStarted();
    void deliver(Bytes bytes);     // from the peer
    void peerFinished();
    void peerBroke();
    void serviceReceives();
    void flushSends();
    void endAll(const NetError& error);  // completes pending sends and receives with `error`
    bool isFinal() const { return state_.kind == ConnectionState::failed || state_.kind == ConnectionState::cancelled; }

    const uint64_t id_;
    Endpoint endpoint_;
    Endpoint localEndpoint_;
    std::weak_ptr<FakeConnection> peer_;
    bool unreachable_ = false;
    NetError unreachableError_;
    std::optional<NetError> handshakeError_;
    std::function<std::optional<NetError>()> handshakeCheck_;
    std::function<void(const NetError&)> handshakeObserver_;
    std::function<bool()> keyCheckBegin_;
    std::function<void(KeyCheckEnd)> keyCheckEnd_;

    DispatchQueuePtr queue_;
    StateHandler stateHandler_;
    bool started_ = false;
    ConnectionState state_;
    std::vector<ConnectionState> history_;
    std::optional<NetworkPath> path_;
    std::optional<TcpOptions> tcpOptions_ = TcpOptions{};

    Bytes inbound_;
    bool inboundEnded_ = false;
    std::optional<NetError> inboundError_;
    std::deque<PendingReceive> receives_;
    std::deque<PendingSend> sends_;  // waiting for ready
    bool holdSendCompletions_ = false;
    std::vector<SendCompletion> heldCompletions_;
    std::vector<Bytes> sent_;
    bool quic_ = false;
    std::optional<double> quicKeepAlive_;
};
