// The receive loops of the control and media connections, and attaching a media connection by its
// token. Runs on the server queue; completions hold the session and the connection weakly.

#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexKit/Pairing.h"
#include "Platform/Crypto/Crypto.h"

void AgentSession::receiveLoop() {
    auto weakSelf = weak();
    connection_->receive(1, receiveMaximum, [weakSelf](Bytes data, bool isComplete, const std::optional<NetError>& error) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (!data.empty()) self->feed(self->parser_, data, nullptr);
        if (!isComplete && !error) {
            if (self->parser_.corrupted()) {
                // fall through to the end of the connection
            } else if (self->closed_) {
                return;
            } else {
                self->receiveLoop();
                return;
            }
        }
        CaseControlEnd reason = CaseControlEnd::peerClosed;
        if (self->parser_.corrupted()) {
            reason = CaseControlEnd::corrupt;
        } else if (error) {
            reason = error->isCancelled() ? CaseControlEnd::cancelled : CaseControlEnd::transportFailure;
        }
        self->observeControlClose(reason);
        self->close(false);
    });
}

bool AgentSession::attachMedia(ConnectionPtr connection, const Bytes& token, const Bytes& remainder) {
    return attachMediaSlot(false, std::move(connection), token, remainder);
}

bool AgentSession::attachQUICMedia(ConnectionPtr connection, const Bytes& token, const Bytes& remainder) {
    return attachMediaSlot(true, std::move(connection), token, remainder);
}

bool AgentSession::attachMediaSlot(bool quic, ConnectionPtr connection, const Bytes& token, const Bytes& remainder) {
    if (closed_ || authState_ != AuthState::authed || mediaToken_.empty() ||
        !Crypto::constantTimeEqual(token, mediaToken_)) {
        return false;
    }
    ConnectionPtr& slot = quic ? quicMediaConnection_ : mediaConnection_;
    WireParser& parser = quic ? quicParser_ : mediaParser_;
    if (slot) dropMediaSlot(quic, slot, 0);
    parser.reset();
    slot = connection;
    refreshVideoRoute();
    CaseDiagnostics::shared().event("mediaAttach", quic ? 2 : 1, 0);
    if (quic) (void)Pairing::applyQUICKeepalive(connection);

    auto weakSelf = weak();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->setStateHandler([weakSelf, weakConnection, quic](const ConnectionState& state) {
        auto self = weakSelf.lock();
        auto conn = weakConnection.lock();
        if (!self || !conn) return;
        if (state.kind == ConnectionState::failed) {
            self->dropMediaSlot(quic, conn, mediaErrorCode(state.error.has_value(), state.error && state.error->isCancelled()));
        } else if (quic && state.kind == ConnectionState::cancelled) {
            // QUIC connections are also ended by the stack itself (idle time-out, the peer's close).
            self->dropMediaSlot(quic, conn, 0);
        }
    });
    if (!remainder.empty()) {
        feed(parser, remainder, connection);
        if (parser.corrupted()) {
            dropMediaSlot(quic, connection, 2);
            return true;
        }
    }
    mediaReceiveLoop(connection, quic);
    return true;
}

void AgentSession::mediaReceiveLoop(const ConnectionPtr& connection, bool quic) {
    auto weakSelf = weak();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->receive(1, receiveMaximum,
                        [weakSelf, weakConnection, quic](Bytes data, bool isComplete, const std::optional<NetError>& error) {
                            auto self = weakSelf.lock();
                            auto conn = weakConnection.lock();
                            if (!self || !conn) return;
                            const ConnectionPtr& slot = quic ? self->quicMediaConnection_ : self->mediaConnection_;
                            WireParser& parser = quic ? self->quicParser_ : self->mediaParser_;
                            if (slot != conn) return;
                            if (!data.empty()) self->feed(parser, data, conn);
                            if (slot != conn) return;  // dropped while handling
                            if (!isComplete && !error && !parser.corrupted()) {
                                self->mediaReceiveLoop(conn, quic);
                                return;
                            }
                            const int code = parser.corrupted()
                                                 ? 2
                                                 : mediaErrorCode(error.has_value(), error && error->isCancelled());
                            self->dropMediaSlot(quic, conn, code);
                        });
}

void AgentSession::dropMedia(const ConnectionPtr& connection, int code) { dropMediaSlot(false, connection, code); }

void AgentSession::dropQUICMedia(const ConnectionPtr& connection, int code) { dropMediaSlot(true, connection, code); }

void AgentSession::dropMediaSlot(bool quic, const ConnectionPtr& dropped, int code) {
    ConnectionPtr& slot = quic ? quicMediaConnection_ : mediaConnection_;
    if (!dropped || dropped != slot) return;
    const ConnectionPtr connection = dropped;  // `dropped` may be the slot itself, emptied below
    CaseDiagnostics::shared().event("mediaClose", quic ? 2 : 1, code);
    cancelFileReceived(connection);
    slot.reset();
    refreshVideoRoute();
    connection->cancel();
}
