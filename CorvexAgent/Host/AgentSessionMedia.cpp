// The receive loops of the control and media connections, and attaching a media connection by its
// token. Runs on the server queue; completions hold the session and the connection weakly.

#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Host/AgentSession.h"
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
    if (closed_ || authState_ != AuthState::authed || mediaToken_.empty() ||
        !Crypto::constantTimeEqual(token, mediaToken_)) {
        return false;
    }
    if (mediaConnection_) dropMedia(mediaConnection_, 0);
    mediaParser_.reset();
    mediaConnection_ = connection;
    CaseDiagnostics::shared().event("mediaAttach", 1, 0);
    refreshVideoRoute();

    auto weakSelf = weak();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->setStateHandler([weakSelf, weakConnection](const ConnectionState& state) {
        auto self = weakSelf.lock();
        auto conn = weakConnection.lock();
        if (!self || !conn || state.kind != ConnectionState::failed) return;
        self->dropMedia(conn, mediaErrorCode(state.error.has_value(), state.error && state.error->isCancelled()));
    });
    if (!remainder.empty()) {
        feed(mediaParser_, remainder, connection);
        if (mediaParser_.corrupted()) {
            dropMedia(connection, 2);
            return true;
        }
    }
    mediaReceiveLoop(connection);
    return true;
}

void AgentSession::mediaReceiveLoop(const ConnectionPtr& connection) {
    auto weakSelf = weak();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->receive(1, receiveMaximum,
                        [weakSelf, weakConnection](Bytes data, bool isComplete, const std::optional<NetError>& error) {
                            auto self = weakSelf.lock();
                            auto conn = weakConnection.lock();
                            if (!self || !conn || self->mediaConnection_ != conn) return;
                            if (!data.empty()) self->feed(self->mediaParser_, data, conn);
                            if (self->mediaConnection_ != conn) return;  // dropped while handling
                            if (!isComplete && !error && !self->mediaParser_.corrupted()) {
                                self->mediaReceiveLoop(conn);
                                return;
                            }
                            const int code = self->mediaParser_.corrupted()
                                                 ? 2
                                                 : mediaErrorCode(error.has_value(), error && error->isCancelled());
                            self->dropMedia(conn, code);
                        });
}

void AgentSession::dropMedia(const ConnectionPtr& connection, int code) {
    if (!connection || connection != mediaConnection_) return;
    CaseDiagnostics::shared().event("mediaClose", 1, code);
    cancelFileReceived(connection);
    mediaConnection_.reset();
    connection->cancel();
    refreshVideoRoute();
}
