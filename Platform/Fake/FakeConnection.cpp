#include "Platform/Fake/FakeConnection.h"

#include <algorithm>

FakeConnection::FakeConnection(Endpoint endpoint, Endpoint localEndpoint)
    : id_(nextId()), endpoint_(std::move(endpoint)), localEndpoint_(std::move(localEndpoint)) {}

FakeConnection::Pair FakeConnection::makePair(Endpoint clientSource, Endpoint serverEndpoint,
                                              std::optional<NetError> handshakeError) {
    auto client = std::make_shared<FakeConnection>(serverEndpoint, clientSource);
    auto server = std::make_shared<FakeConnection>(clientSource, serverEndpoint);
    link(client, server);
    client->handshakeError_ = handshakeError;
    server->handshakeError_ = handshakeError;
    return Pair{client, server};
}

std::shared_ptr<FakeConnection> FakeConnection::unreachable(Endpoint endpoint, NetError error) {
    auto c = std::make_shared<FakeConnection>(std::move(endpoint), Endpoint::hostPort("192.0.2.10", 50000));
    c->unreachable_ = true;
    c->unreachableError_ = error;
    return c;
}

void FakeConnection::link(const std::shared_ptr<FakeConnection>& a, const std::shared_ptr<FakeConnection>& b) {
    a->peer_ = b;
    b->peer_ = a;
}

void FakeConnection::setState(ConnectionState state) {
    if (isFinal()) return;
    state_ = state;
    history_.push_back(state);
    if (!queue_) return;  // not started: only cancel() gets here, and nobody listens yet
    queue_->async([self = shared_from_this(), state] {
        if (self->stateHandler_) self->stateHandler_(state);
    });
}

void FakeConnection::start(DispatchQueuePtr queue) {
    if (started_ || isFinal()) return;
    started_ = true;
    queue_ = std::move(queue);
    setState(ConnectionState{ConnectionState::preparing, std::nullopt});
    if (unreachable_) {
        setState(ConnectionState{ConnectionState::waiting, unreachableError_});
        return;
    }
    becomeReadyIfBothStarted();
}

void FakeConnection::becomeReadyIfBothStarted() {
    auto peer = peer_.lock();
    if (!peer || !peer->started_ || !started_) return;
    if (isFinal() || peer->isFinal()) return;
    for (const auto& end : {shared_from_this(), peer}) {
        if (!end->handshakeCheck_ || handshakeError_) continue;
        const auto check = std::move(end->handshakeCheck_);
        end->handshakeCheck_ = nullptr;
        handshakeError_ = peer->handshakeError_ = check();
    }
    std::optional<NetError> handshakeError = handshakeError_;
    for (const auto& end : {shared_from_this(), peer}) {
        // A client whose identity has no key here never gets as far as a key check.
        if (!end->keyCheckBegin_ || (handshakeError && *handshakeError == NetError::tls(TlsAlert::unknownPskIdentity))) continue;
        if (!end->keyCheckBegin_()) {
            handshakeError = NetError::tls(TlsAlert::unknownPskIdentity);
        } else if (end->keyCheckEnd_) {
            end->keyCheckEnd_(!handshakeError                 ? KeyCheckEnd::proved
                              : handshakeError->isPskMismatch() ? KeyCheckEnd::wrongKey
                                                                : KeyCheckEnd::abandoned);
        }
    }
    if (handshakeError) {
        for (const auto& end : {shared_from_this(), peer}) {
            end->setState(ConnectionState{ConnectionState::failed, handshakeError});
            end->endAll(*handshakeError);
            if (end->handshakeObserver_) end->handshakeObserver_(*handshakeError);
        }
        return;
    }
    for (const auto& end : {shared_from_this(), peer}) {
        end->setState(ConnectionState{ConnectionState::ready, std::nullopt});
    }
    flushSends();
    peer->flushSends();
    serviceReceives();
    peer->serviceReceives();
}

void FakeConnection::send(Bytes content, SendCompletion completion) {
    if (isFinal()) {
        const NetError error = state_.error.value_or(NetError::posix(PosixCode::cancelled));
        if (queue_ && completion) queue_->async([completion, error] { completion(error); });
        return;
    }
    sends_.push_back(PendingSend{std::move(content), std::move(completion)});
    if (state_.kind == ConnectionState::ready) flushSends();
}

void FakeConnection::flushSends() {
    if (state_.kind != ConnectionState::ready) return;
    auto peer = peer_.lock();
    while (!sends_.empty()) {
        PendingSend s = std::move(sends_.front());
        sends_.pop_front();
        sent_.push_back(s.content);
        if (peer) peer->deliver(std::move(s.content));
        if (holdSendCompletions_) {
            heldCompletions_.push_back(std::move(s.completion));
        } else if (s.completion) {
            queue_->async([completion = std::move(s.completion)] { completion(std::nullopt); });
        }
    }
}

void FakeConnection::releaseSendCompletions() {
    auto held = std::move(heldCompletions_);
    heldCompletions_.clear();
    for (auto& completion : held) {
        if (completion && queue_) queue_->async([completion] { completion(std::nullopt); });
    }
}

void FakeConnection::receive(size_t minimumLength, size_t maximumLength, ReceiveCompletion completion) {
    maximumLength = std::max<size_t>(maximumLength, 1);
    receives_.push_back(PendingReceive{minimumLength, maximumLength, std::move(completion)});
    if (isFinal()) {
        endAll(state_.error.value_or(NetError::posix(PosixCode::cancelled)));
        return;
    }
    serviceReceives();
}

void FakeConnection::serviceReceives() {
    if (state_.kind != ConnectionState::ready || !queue_) return;
    while (!receives_.empty()) {
        PendingReceive& r = receives_.front();
        const bool enough = !inbound_.empty() && inbound_.size() >= std::max<size_t>(r.minimum, 1);
        if (!enough && !inboundEnded_ && !inboundError_) return;
        const size_t take = std::min(inbound_.size(), r.maximum);
        Bytes data(inbound_.begin(), inbound_.begin() + long(take));
        inbound_.erase(inbound_.begin(), inbound_.begin() + long(take));
        const bool complete = inboundEnded_ && inbound_.empty();
        std::optional<NetError> error;
        if (inboundError_ && inbound_.empty()) error = inboundError_;
        auto completion = std::move(r.completion);
        receives_.pop_front();
        queue_->async([completion = std::move(completion), data = std::move(data), complete, error]() mutable {
            if (completion) completion(std::move(data), complete, error);
        });
        if (error) {
            setState(ConnectionState{ConnectionState::failed, error});
            endAll(*error);
            return;
        }
    }
}

void FakeConnection::deliver(Bytes bytes) {
    if (isFinal() || inboundEnded_) return;
    inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
    serviceReceives();
}

void FakeConnection::peerFinished() {
    if (isFinal()) return;
    inboundEnded_ = true;
    serviceReceives();
}

void FakeConnection::peerBroke() {
    if (isFinal()) return;
    const NetError reset = NetError::posix(PosixCode::connectionReset);
    if (state_.kind != ConnectionState::ready) {
        setState(ConnectionState{ConnectionState::failed, reset});
        endAll(reset);
        return;
    }
    inboundError_ = reset;
    if (!receives_.empty()) serviceReceives();
}

void FakeConnection::endAll(const NetError& error) {
    auto sends = std::move(sends_);
    sends_.clear();
    auto receives = std::move(receives_);
    receives_.clear();
    if (!queue_) return;
    for (auto& s : sends) {
        if (s.completion) queue_->async([completion = std::move(s.completion), error] { completion(error); });
    }
    for (auto& r : receives) {
        if (r.completion) queue_->async([completion = std::move(r.completion), error] { completion(Bytes{}, false, error); });
    }
}

void FakeConnection::cancel() {
    if (isFinal()) return;
    const bool wasReady = state_.kind == ConnectionState::ready;
    const bool wasStarted = started_;
    setState(ConnectionState{ConnectionState::cancelled, std::nullopt});
    endAll(NetError::posix(PosixCode::cancelled));
    if (handshakeObserver_ && wasStarted && !wasReady) handshakeObserver_(NetError::posix(PosixCode::cancelled));
    if (auto peer = peer_.lock()) {
        if (wasReady) {
            peer->peerFinished();  // a clean close reaches the peer as the end of the stream
        } else if (wasStarted && peer->started_ && !peer->isFinal()) {
            peer->peerBroke();
        }
        if (peer->handshakeObserver_ && wasStarted && !wasReady && peer->started_) {
            peer->handshakeObserver_(NetError::posix(PosixCode::connectionReset));
        }
    }
}

void FakeConnection::fail(NetError error) {
    if (isFinal()) return;
    const bool wasReady = state_.kind == ConnectionState::ready;
    setState(ConnectionState{ConnectionState::failed, error});
    endAll(error);
    if (auto peer = peer_.lock(); peer && (wasReady || peer->started_)) peer->peerBroke();
}

void FakeConnection::wait(NetError error) {
    if (state_.kind == ConnectionState::ready || isFinal()) return;
    setState(ConnectionState{ConnectionState::waiting, error});
}

void FakeConnection::finish() {
    if (auto peer = peer_.lock()) peer->peerFinished();
}

std::optional<NetworkPath> FakeConnection::currentPath() const {
    if (state_.kind != ConnectionState::ready) return std::nullopt;
    if (path_) return path_;
    NetworkPath path;
    path.interfaces = {NetworkInterface{"eth0", 2, InterfaceType::wiredEthernet}};
    path.reach = PathReach::lan;
    path.localEndpoint = localEndpoint_;
    path.remoteEndpoint = endpoint_;
    return path;
}
