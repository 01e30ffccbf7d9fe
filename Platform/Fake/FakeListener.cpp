#include "Platform/Fake/FakeListener.h"

FakeListener::FakeListener(ConnectionParameters parameters, uint16_t port, Endpoint localEndpoint)
    : parameters_(std::move(parameters)), port_(port), localEndpoint_(std::move(localEndpoint)) {}

void FakeListener::report(ListenerState state) {
    if (!queue_) return;
    queue_->async([self = shared_from_this(), state] {
        if (self->stateHandler_) self->stateHandler_(state);
    });
}

void FakeListener::start(DispatchQueuePtr queue) {
    if (queue_ || cancelled_) return;
    queue_ = std::move(queue);
    report(ListenerState{ListenerState::ready, std::nullopt});
}

void FakeListener::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    report(ListenerState{ListenerState::cancelled, std::nullopt});
}

void FakeListener::fail(NetError error) {
    if (cancelled_) return;
    cancelled_ = true;
    report(ListenerState{ListenerState::failed, error});
}

std::shared_ptr<FakeConnection> FakeListener::connect(Endpoint source, const ConnectionParameters& clientParameters) {
    const Endpoint serverEndpoint = Endpoint::hostPort(localEndpoint_.host(), port_);
    if (!queue_ || cancelled_) return FakeConnection::unreachable(serverEndpoint);

    auto pair = FakeConnection::makePair(source, serverEndpoint);
    // The server finds its key for the client's identity during the handshake, as a real one does.
    auto knownIdentity = std::make_shared<std::string>();
    pair.server->setHandshakeCheck([server = parameters_, source, client = clientParameters,
                                    knownIdentity]() -> std::optional<NetError> {
        std::optional<Bytes> key;
        if (server.serverKeys) {
            key = server.serverKeys(source, client.pskIdentity);
        } else if (server.pskIdentity == client.pskIdentity) {
            key = server.presharedKey;
        }
        if (!key || key->empty()) return NetError::tls(TlsAlert::unknownPskIdentity);
        *knownIdentity = client.pskIdentity;
        if (*key != client.presharedKey) return NetError::tls(TlsAlert::badRecordMac);
        return std::nullopt;
    });
    std::weak_ptr<FakeListener> weak = shared_from_this();
    pair.server->setHandshakeFailureObserver([weak, source, knownIdentity](const NetError& error) {
        auto self = weak.lock();
        if (!self || !self->queue_) return;
        HandshakeFailureReport report{source, handshakeFailureKind(error), error, *knownIdentity};
        self->queue_->async([self, report] {
            self->failures_.push_back(report);
            if (self->failureHandler_) self->failureHandler_(report);
        });
    });
    const KeyCheckGate gate = parameters_.keyCheck;
    if (gate.begin) {
        pair.server->setKeyCheck([gate, source, identity = clientParameters.pskIdentity] { return gate.begin(source, identity); },
                                 [gate, source](KeyCheckEnd end) {
                                     if (gate.end) gate.end(source, end);
                                 });
    }
    accepted_.push_back(pair.server);
    queue_->async([self = shared_from_this(), server = pair.server] {
        if (self->cancelled_) {
            server->cancel();
            return;
        }
        if (self->newConnectionHandler_) self->newConnectionHandler_(server);
    });
    return pair.client;
}
