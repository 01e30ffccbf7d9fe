// QUIC connections (ngtcp2) with their TLS 1.3 handshake in GnuTLS, served from one UDP socket.
// Everything that touches ngtcp2 or GnuTLS runs on the listener's strand: datagrams in, packets
// out, timers, and the owner's requests (posted there). Results reach owners through their queues.

#include "Platform/Net/QuicListener.h"

#include "Platform/Core/Log.h"
#include "Platform/Net/ListenerBinding.h"
#include "Platform/Net/ListenerHandlers.h"
#include "Platform/Net/NetIo.h"
#include "Platform/Net/ServerKeyCheck.h"
#include "Platform/Net/SocketSupport.h"

#include <asio.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace {

constexpr size_t kConnectionIdLength = 18;
constexpr size_t kMaxConnections = 32;           // handshaking and open together
constexpr uint64_t kStreamWindow = 4 << 20;      // receive credit of the media stream
constexpr uint64_t kConnectionWindow = 8 << 20;
constexpr uint64_t kHandshakeTimeoutSeconds = 10;
constexpr size_t kDatagramBuffer = 65536;
constexpr size_t kMaxPacket = 1452;
constexpr int kSocketBuffer = 4 << 20;
// How long the token of a Retry packet proves the client's address.
constexpr uint64_t kRetryTokenSeconds = 10;
// TLS 1.3 only, the one suite TLS_AES_128_GCM_SHA256, pre-shared-key exchanges only (with or
// without ephemeral keys): without certificates nothing else can complete.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-KX-ALL:+ECDHE-PSK:+DHE-PSK:+PSK:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp timestamp() {
    return ngtcp2_tstamp(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void randomBytes(uint8_t* out, size_t length) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, length) != 0) {
        // gnutls_rnd does not fail once the library is initialised; keep the values unpredictable anyway.
        Log::error("net", "QUIC: the random source failed");
        std::abort();
    }
}

std::string cidKey(const uint8_t* data, size_t length) { return std::string(reinterpret_cast<const char*>(data), length); }

Endpoint endpointOf(const asio::ip::udp::endpoint& remote) {
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return Endpoint::hostPort(address.to_string(), remote.port());
}

class QuicServer;

class QuicConnection final : public Connection, public std::enable_shared_from_this<QuicConnection> {
public:
    QuicConnection(std::shared_ptr<QuicServer> server, asio::ip::udp::endpoint remote);
    ~QuicConnection() override;

    // Strand only. Creates the ngtcp2 and GnuTLS state for a client's Initial packet that carries
    // a valid Retry token; `originalDcid` is the identifier of its first Initial, from the token.
    bool setUp(const ngtcp2_pkt_hd& header, const ngtcp2_cid& originalDcid);
    void onDatagram(const uint8_t* data, size_t length);
    const ngtcp2_cid& initialScid() const { return scid_; }
    const ngtcp2_cid& clientDcid() const { return clientDcid_; }

    // Connection
    uint64_t id() const override { return id_; }
    Endpoint endpoint() const override { return endpoint_; }
    void setStateHandler(StateHandler handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        stateHandler_ = std::move(handler);
    }
    void start(DispatchQueuePtr queue) override;
    void send(Bytes content, SendCompletion completion) override;
    void receive(size_t minimumLength, size_t maximumLength, ReceiveCompletion completion) override;
    void cancel() override;
    ConnectionState state() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }
    std::optional<NetworkPath> currentPath() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return path_;
    }
    std::optional<TcpOptions> socketOptions() const override { return std::nullopt; }
    bool setQuicKeepAlive(double intervalSeconds) override;

private:
    struct PendingSend {
        Bytes data;
        SendCompletion completion;
        uint64_t streamOffset = 0;  // where this message begins in the stream
        size_t written = 0;         // bytes already put into packets
    };
    struct PendingReceive {
        size_t minimum;
        size_t maximum;
        ReceiveCompletion completion;
    };

    static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection*>(ref->user_data)->conn_; }
    static int onHandshakeCompleted(ngtcp2_conn*, void* user);
    static int onStreamOpen(ngtcp2_conn*, int64_t stream, void* user);
    static int onStreamData(ngtcp2_conn*, uint32_t flags, int64_t stream, uint64_t offset, const uint8_t* data,
                            size_t length, void* user, void*);
    static int onAcked(ngtcp2_conn*, int64_t stream, uint64_t offset, uint64_t length, void* user, void*);
    static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t stream, uint64_t code, void* user, void*);
    static int onStreamReset(ngtcp2_conn*, int64_t stream, uint64_t, uint64_t, void* user, void*);
    static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user);
    static int onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
    static void onRandom(uint8_t* out, size_t length, const ngtcp2_rand_ctx*) { randomBytes(out, length); }

public:
    // The server's PSK callback: the key for the identity the client named (the parameters' one, or
    // what their lookup knows), nothing for any other.
    static int pskLookup(gnutls_session_t session, const char* identity, gnutls_datum_t* key);

private:

    void writePackets();
    void armTimer();
    void onTimer();
    // Ends the connection: sends CONNECTION_CLOSE when `close` is set and the state allows it,
    // completes everything pending with `error` (or end of stream), reports `state`.
    void finish(ConnectionState state, std::optional<NetError> error, bool sendClose, bool asEndOfStream = false);
    void closeWithLibraryError(int error);
    // A handshake that ends here is its owner's business (a wrong key counts against the source): the
    // owner hears of it once, before the close that tells the peer is sent; its key-check gate
    // hears of it first.
    void reportHandshakeEnd(const NetError& error);
    void endKeyCheck(KeyCheckEnd end);
    void report(ConnectionState state);
    void serviceReceives();
    void post(std::function<void()> work);
    void handOver();
    bool isFinal() const { return state_.kind == ConnectionState::failed || state_.kind == ConnectionState::cancelled; }

    const uint64_t id_;
    std::shared_ptr<QuicServer> server_;
    ServerKeyCheck keyCheck_;  // strand only
    asio::ip::udp::endpoint remote_;
    Endpoint endpoint_;
    asio::steady_timer timer_;
    ngtcp2_crypto_conn_ref connRef_{};
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_cid scid_{};
    ngtcp2_cid clientDcid_{};
    sockaddr_storage localAddress_{};
    socklen_t localLength_ = 0;
    sockaddr_storage remoteAddress_{};
    socklen_t remoteLength_ = 0;

    // Strand only.
    bool handshakeDone_ = false;
    bool handedOver_ = false;
    bool handshakeEndReported_ = false;
    bool closed_ = false;             // the QUIC state is finished; only bookkeeping remains
    int64_t stream_ = -1;             // the media stream, once the client opened it
    Bytes inbound_;                   // received, not yet taken by the owner
    bool inboundEnded_ = false;
    std::optional<NetError> inboundError_;
    std::deque<PendingReceive> receives_;
    std::deque<PendingSend> sends_;   // written or not, until acknowledged
    uint64_t streamWriteOffset_ = 0;  // next stream offset to be assigned to a message
    size_t firstUnwritten_ = 0;       // index into sends_
    DispatchQueuePtr queue_;

    mutable std::mutex mutex_;
    ConnectionState state_;
    StateHandler stateHandler_;
    std::optional<NetworkPath> path_;
};

class QuicServer final : public ListenerWithHandlers, public std::enable_shared_from_this<QuicServer> {
public:
    QuicServer(QuicListenerParameters parameters, ListenerOptions options)
        : parameters_(std::move(parameters)),
          options_(std::move(options)),
          strand_(asio::make_strand(NetIo::context())),
          socket_(strand_) {
        gnutls_psk_allocate_server_credentials(&credentials_);
        gnutls_psk_set_server_credentials_function(credentials_, &QuicServer::pskCallback);
        randomBytes(retrySecret_.data(), retrySecret_.size());
    }
    ~QuicServer() override {
        if (credentials_) gnutls_psk_free_server_credentials(credentials_);
    }

    void start(DispatchQueuePtr queue) override {
        asio::post(strand_, [self = shared_from_this(), queue = std::move(queue)]() mutable {
            if (self->queue_ || self->cancelled_) return;
            self->queue_ = std::move(queue);
            if (auto error = self->bind()) {
                self->cancelled_ = true;
                self->report(ListenerState{ListenerState::failed, error});
                return;
            }
            self->report(ListenerState{ListenerState::ready, std::nullopt});
            self->receive();
        });
    }

    void cancel() override {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->cancelled_) return;
            self->cancelled_ = true;
            self->report(ListenerState{ListenerState::cancelled, std::nullopt});
            self->closeSocketIfIdle();
        });
    }

    std::optional<uint16_t> port() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return port_;
    }

    // For connections (strand only).
    asio::strand<asio::io_context::executor_type>& strand() { return strand_; }
    const QuicListenerParameters& parameters() const { return parameters_; }
    gnutls_psk_server_credentials_t credentials() const { return credentials_; }
    const sockaddr* localAddress() const { return reinterpret_cast<const sockaddr*>(&local_); }
    socklen_t localLength() const { return localLength_; }
    void sendDatagram(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t length) {
        std::error_code ignored;  // a full send buffer loses the packet; QUIC sends it again
        socket_.send_to(asio::buffer(data, length), to, 0, ignored);
    }
    void mapConnectionId(const ngtcp2_cid& cid, const std::shared_ptr<QuicConnection>& connection) {
        connections_[cidKey(cid.data, cid.datalen)] = connection;
    }
    void unmapConnectionId(const ngtcp2_cid& cid) { connections_.erase(cidKey(cid.data, cid.datalen)); }
    // The connection has closed: forget every identifier that leads to it.
    void forget(const QuicConnection* connection) {
        for (auto it = connections_.begin(); it != connections_.end();) {
            it = it->second.get() == connection ? connections_.erase(it) : std::next(it);
        }
        closeSocketIfIdle();
    }
    void handOver(const std::shared_ptr<QuicConnection>& connection) { handlers_->handOver(queue_, connection); }
    static HandshakeFailure failureKind(const NetError& error) {
        // GnuTLS answers a binder made with another key with illegal_parameter: with one identity and
        // one external key, that is a client holding another pairing code.
        const bool otherKey = error.isTls() && error.code == int(TlsAlert::illegalParameter);
        return otherKey ? HandshakeFailure::pskMismatch : handshakeFailureKind(error);
    }
    void reportHandshakeFailure(const Endpoint& source, const NetError& error, const std::string& identity) {
        handlers_->reportHandshakeFailure(queue_, HandshakeFailureReport{source, failureKind(error), error, identity});
    }
    bool isCancelled() const { return cancelled_; }

private:
    static int pskCallback(gnutls_session_t session, const char* identity, gnutls_datum_t* key);

    std::optional<NetError> bind() {
        if (auto error = ListenerBinding::bind(socket_, options_)) return error;
        std::error_code ec;
        const auto bound = socket_.local_endpoint(ec);
        // Room for a burst of video packets in both directions (the system may cap it lower).
        socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
        socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
        ec.clear();
        if (parameters_.interactiveVideo) markInteractiveVideo(bound.protocol() == asio::ip::udp::v6());
        std::memcpy(&local_, bound.data(), bound.size());
        localLength_ = socklen_t(bound.size());
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = bound.port();
        return std::nullopt;
    }

    void markInteractiveVideo(bool v6) {
        // AF41: the DSCP class of interactive video, and the matching socket priority.
        const int tos = 0x88;
        const int fd = socket_.native_handle();
        (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        if (v6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
        const int priority = 5;
        (void)::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
    }

    void report(ListenerState state) { handlers_->reportState(queue_, state); }

    void closeSocketIfIdle() {
        if (!cancelled_ || !connections_.empty()) return;
        std::error_code ignored;
        socket_.close(ignored);
    }

    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), from_, [self = shared_from_this()](const std::error_code& ec, size_t length) {
            if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
            if (!ec) self->onDatagram(length);
            // Errors of an unconnected UDP socket concern one packet (or one peer); keep serving.
            self->receive();
        });
    }

    void onDatagram(size_t length) {
        const uint8_t* data = buffer_.data();
        ngtcp2_version_cid version{};
        if (ngtcp2_pkt_decode_version_cid(&version, data, length, kConnectionIdLength) != 0) return;
        auto it = connections_.find(cidKey(version.dcid, version.dcidlen));
        if (it != connections_.end()) {
            auto connection = it->second;  // may remove itself while handling
            connection->onDatagram(data, length);
            return;
        }
        if (cancelled_) return;
        ngtcp2_pkt_hd header{};
        if (ngtcp2_accept(&header, data, length) != 0 || header.type != NGTCP2_PKT_INITIAL) return;
        // Nothing is set up for a client before it has proven its address: a first Initial gets a
        // Retry (no state kept), and only an Initial with a valid token goes on.
        if (header.token.len == 0) {
            sendRetry(header);
            return;
        }
        ngtcp2_cid originalDcid{};
        if (header.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY ||
            ngtcp2_crypto_verify_retry_token(&originalDcid, header.token.base, header.token.len, retrySecret_.data(),
                                             retrySecret_.size(), header.version,
                                             reinterpret_cast<const ngtcp2_sockaddr*>(from_.data()),
                                             ngtcp2_socklen(from_.size()), &header.dcid,
                                             kRetryTokenSeconds * NGTCP2_SECONDS, timestamp()) != 0) {
            return;
        }
        if (parameters_.admitSource && !parameters_.admitSource(endpointOf(from_))) return;
        std::set<const QuicConnection*> open;  // each connection stands under several identifiers
        for (const auto& entry : connections_) open.insert(entry.second.get());
        if (open.size() >= kMaxConnections) return;
        auto connection = std::make_shared<QuicConnection>(shared_from_this(), from_);
        if (!connection->setUp(header, originalDcid)) return;
        // Retransmitted Initials still carry the client's first destination identifier.
        mapConnectionId(connection->clientDcid(), connection);
        mapConnectionId(connection->initialScid(), connection);
        connection->onDatagram(data, length);
    }

    void sendRetry(const ngtcp2_pkt_hd& header) {
        ngtcp2_cid retryScid{};
        retryScid.datalen = kConnectionIdLength;
        randomBytes(retryScid.data, retryScid.datalen);
        std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
        const ngtcp2_ssize tokenLength = ngtcp2_crypto_generate_retry_token(
            token.data(), retrySecret_.data(), retrySecret_.size(), header.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(from_.data()), ngtcp2_socklen(from_.size()), &retryScid,
            &header.dcid, timestamp());
        if (tokenLength < 0) return;
        std::array<uint8_t, kMaxPacket> packet{};
        const ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &header.scid,
                                                         &retryScid, &header.dcid, token.data(), size_t(tokenLength));
        if (n > 0) sendDatagram(from_, packet.data(), size_t(n));
    }

    const QuicListenerParameters parameters_;
    const ListenerOptions options_;
    std::array<uint8_t, 32> retrySecret_{};
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::udp::socket socket_;
    gnutls_psk_server_credentials_t credentials_ = nullptr;
    std::array<uint8_t, kDatagramBuffer> buffer_{};
    asio::ip::udp::endpoint from_;
    sockaddr_storage local_{};
    socklen_t localLength_ = 0;
    std::map<std::string, std::shared_ptr<QuicConnection>> connections_;  // strand only
    DispatchQueuePtr queue_;                                             // strand only
    bool cancelled_ = false;                                             // strand only

    mutable std::mutex mutex_;
    std::optional<uint16_t> port_;
};

int QuicServer::pskCallback(gnutls_session_t session, const char* identity, gnutls_datum_t* key) {
    return QuicConnection::pskLookup(session, identity, key);
}

// --- QuicConnection ------------------------------------------------------------------------------

QuicConnection::QuicConnection(std::shared_ptr<QuicServer> server, asio::ip::udp::endpoint remote)
    : id_(nextId()), server_(std::move(server)), remote_(remote), endpoint_(endpointOf(remote)), timer_(server_->strand()) {
    std::memcpy(&remoteAddress_, remote_.data(), remote_.size());
    remoteLength_ = socklen_t(remote_.size());
    std::memcpy(&localAddress_, server_->localAddress(), server_->localLength());
    localLength_ = server_->localLength();
    connRef_.get_conn = &QuicConnection::connOf;
    connRef_.user_data = this;
}

QuicConnection::~QuicConnection() {
    endKeyCheck(KeyCheckEnd::abandoned);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

bool QuicConnection::setUp(const ngtcp2_pkt_hd& header, const ngtcp2_cid& originalDcid) {
    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = &QuicConnection::onRandom;
    callbacks.get_new_connection_id = &QuicConnection::onNewConnectionId;
    callbacks.remove_connection_id = &QuicConnection::onRemoveConnectionId;
    callbacks.handshake_completed = &QuicConnection::onHandshakeCompleted;
    callbacks.stream_open = &QuicConnection::onStreamOpen;
    callbacks.recv_stream_data = &QuicConnection::onStreamData;
    callbacks.acked_stream_data_offset = &QuicConnection::onAcked;
    callbacks.stream_close = &QuicConnection::onStreamClose;
    callbacks.stream_reset = &QuicConnection::onStreamReset;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    settings.handshake_timeout = kHandshakeTimeoutSeconds * NGTCP2_SECONDS;
    settings.max_tx_udp_payload_size = kMaxPacket;
    settings.token = header.token;

    const auto& parameters = server_->parameters();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 1;  // the media stream
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    params.max_idle_timeout = uint64_t(parameters.idleTimeoutMilliseconds) * NGTCP2_MILLISECONDS;
    params.original_dcid = originalDcid;
    params.retry_scid = header.dcid;
    params.retry_scid_present = 1;
    params.stateless_reset_token_present = 1;
    randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);

    scid_.datalen = kConnectionIdLength;
    randomBytes(scid_.data, scid_.datalen);
    clientDcid_ = header.dcid;

    ngtcp2_path path{};
    path.local = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&localAddress_), localLength_};
    path.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&remoteAddress_), remoteLength_};
    if (ngtcp2_conn_server_new(&conn_, &header.scid, &scid_, &path, header.version, &callbacks, &settings, &params,
                               nullptr, this) != 0) {
        conn_ = nullptr;
        return false;
    }

    if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET |
                               GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        tls_ = nullptr;
        return false;
    }
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(parameters.alpn.data())),
                              unsigned(parameters.alpn.size())};
    if (gnutls_priority_set_direct(tls_, kPriorities, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_PSK, server_->credentials()) != 0 ||
        gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        return false;
    }
    gnutls_session_set_ptr(tls_, &connRef_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return true;
}

int QuicConnection::pskLookup(gnutls_session_t session, const char* identity, gnutls_datum_t* key) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (!ref || !identity) return -1;
    auto* self = static_cast<QuicConnection*>(ref->user_data);
    const auto& parameters = self->server_->parameters();
    // A client the gate refuses is dropped unanswered (closeWithLibraryError).
    const std::optional<Bytes> found =
        self->keyCheck_.keyFor(parameters.serverKeys, parameters.pskIdentity, parameters.presharedKey,
                               parameters.keyCheck, self->endpoint_, identity, std::numeric_limits<unsigned>::max());
    if (!found) return -1;
    key->data = static_cast<unsigned char*>(gnutls_malloc(found->size()));
    if (!key->data) return -1;
    std::memcpy(key->data, found->data(), found->size());
    key->size = unsigned(found->size());
    return 0;
}

int QuicConnection::onHandshakeCompleted(ngtcp2_conn*, void* user) {
    auto* self = static_cast<QuicConnection*>(user);
    // The handshake already required the protocol; a session without it never gets here, but a
    // connection is only ever handed over when it is the one protocol.
    gnutls_datum_t selected{};
    const auto& alpn = self->server_->parameters().alpn;
    if (gnutls_alpn_get_selected_protocol(self->tls_, &selected) != 0 || selected.size != alpn.size() ||
        std::memcmp(selected.data, alpn.data(), alpn.size()) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self->handshakeDone_ = true;
    self->endKeyCheck(KeyCheckEnd::proved);
    return 0;
}

int QuicConnection::onStreamOpen(ngtcp2_conn* conn, int64_t stream, void* user) {
    auto* self = static_cast<QuicConnection*>(user);
    if (self->stream_ < 0 && ngtcp2_is_bidi_stream(stream)) {
        self->stream_ = stream;
    } else {
        // One byte stream per connection: any other stream is refused.
        ngtcp2_conn_shutdown_stream(conn, stream, 0);
    }
    return 0;
}

int QuicConnection::onStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t stream, uint64_t, const uint8_t* data,
                                 size_t length, void* user, void*) {
    auto* self = static_cast<QuicConnection*>(user);
    if (stream != self->stream_) {
        // Data of a refused stream still counts against the connection's window: give it back.
        ngtcp2_conn_extend_max_offset(conn, length);
        return 0;
    }
    self->inbound_.insert(self->inbound_.end(), data, data + length);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->inboundEnded_ = true;
    return 0;
}

int QuicConnection::onAcked(ngtcp2_conn*, int64_t stream, uint64_t offset, uint64_t length, void* user, void*) {
    auto* self = static_cast<QuicConnection*>(user);
    if (stream != self->stream_) return 0;
    const uint64_t acked = offset + length;
    while (!self->sends_.empty() && self->firstUnwritten_ > 0) {
        const auto& front = self->sends_.front();
        if (front.streamOffset + front.data.size() > acked) break;
        self->sends_.pop_front();
        --self->firstUnwritten_;
    }
    return 0;
}

int QuicConnection::onStreamClose(ngtcp2_conn*, uint32_t, int64_t stream, uint64_t, void* user, void*) {
    auto* self = static_cast<QuicConnection*>(user);
    if (stream == self->stream_ && !self->inboundEnded_ && !self->inboundError_) {
        self->inboundError_ = NetError::posix(PosixCode::connectionReset);
    }
    return 0;
}

int QuicConnection::onStreamReset(ngtcp2_conn*, int64_t stream, uint64_t, uint64_t, void* user, void*) {
    auto* self = static_cast<QuicConnection*>(user);
    if (stream == self->stream_ && !self->inboundError_) self->inboundError_ = NetError::posix(PosixCode::connectionReset);
    return 0;
}

int QuicConnection::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user) {
    auto* self = static_cast<QuicConnection*>(user);
    cid->datalen = length;
    randomBytes(cid->data, length);
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    self->server_->mapConnectionId(*cid, self->shared_from_this());
    return 0;
}

int QuicConnection::onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    static_cast<QuicConnection*>(user)->server_->unmapConnectionId(*cid);
    return 0;
}

void QuicConnection::onDatagram(const uint8_t* data, size_t length) {
    if (closed_) return;
    ngtcp2_path path{};
    path.local = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&localAddress_), localLength_};
    path.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&remoteAddress_), remoteLength_};
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, length, timestamp());
    if (rv != 0) {
        if (rv == NGTCP2_ERR_DRAINING) {
            // The peer closed the connection: a clean close ends the stream, any other is a reset.
            ngtcp2_connection_close_error peer{};
            ngtcp2_conn_get_connection_close_error(conn_, &peer);
            const bool clean = peer.error_code == 0;
            finish(clean ? ConnectionState{ConnectionState::cancelled, std::nullopt}
                         : ConnectionState{ConnectionState::failed, NetError::posix(PosixCode::connectionReset)},
                   clean ? std::nullopt : std::optional<NetError>(NetError::posix(PosixCode::connectionReset)), false, clean);
        } else if (rv == NGTCP2_ERR_DROP_CONN) {
            finish(ConnectionState{ConnectionState::failed, NetError::posix(PosixCode::connectionReset)},
                   NetError::posix(PosixCode::connectionReset), false);
        } else {
            closeWithLibraryError(rv);
        }
        return;
    }
    if (handshakeDone_ && !handedOver_) handOver();
    serviceReceives();
    writePackets();
}

void QuicConnection::handOver() {
    handedOver_ = true;
    // The path as the kernel would route it: a connected probe socket names the local address.
    std::optional<NetworkPath> path;
    const int probe = ::socket(remoteAddress_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        if (::connect(probe, reinterpret_cast<const sockaddr*>(&remoteAddress_), remoteLength_) == 0) {
            path = SocketSupport::pathOf(probe);
            path->remoteEndpoint = endpoint_;
        }
        ::close(probe);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = std::move(path);
    }
    server_->handOver(shared_from_this());
}

void QuicConnection::closeWithLibraryError(int error) {
    NetError netError = NetError::posix(PosixCode::connectionReset);
    if (error == NGTCP2_ERR_CRYPTO) {
        netError = NetError::tls(TlsAlert(ngtcp2_conn_get_tls_alert(conn_)));
    } else if (error == NGTCP2_ERR_IDLE_CLOSE || error == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        // Silent: the peer has been gone for the idle time-out; nothing more is sent.
        finish(ConnectionState{ConnectionState::failed, NetError::posix(PosixCode::timedOut)}, NetError::posix(PosixCode::timedOut),
               false);
        return;
    }
    ngtcp2_connection_close_error close{};
    if (error == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&close, error, nullptr, 0);
    }
    std::array<uint8_t, kMaxPacket> packet{};
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet.data(), packet.size(), &close, timestamp());
    reportHandshakeEnd(netError);
    if (n > 0 && !keyCheck_.refused()) server_->sendDatagram(remote_, packet.data(), size_t(n));
    finish(ConnectionState{ConnectionState::failed, netError}, netError, false);
}

void QuicConnection::reportHandshakeEnd(const NetError& error) {
    endKeyCheck(QuicServer::failureKind(error) == HandshakeFailure::pskMismatch ? KeyCheckEnd::wrongKey
                                                                              : KeyCheckEnd::abandoned);
    if (handedOver_ || handshakeEndReported_) return;
    handshakeEndReported_ = true;
    server_->reportHandshakeFailure(endpoint_, error, keyCheck_.identity());
}

void QuicConnection::endKeyCheck(KeyCheckEnd end) { keyCheck_.end(server_->parameters().keyCheck, endpoint_, end); }

void QuicConnection::writePackets() {
    if (closed_) return;
    std::array<uint8_t, kMaxPacket> packet{};
    const ngtcp2_tstamp now = timestamp();
    for (;;) {
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        ngtcp2_pkt_info info{};
        ngtcp2_vec vec{};
        int64_t stream = -1;
        size_t vecCount = 0;
        if (stream_ >= 0 && firstUnwritten_ < sends_.size()) {
            auto& next = sends_[firstUnwritten_];
            vec.base = next.data.data() + next.written;
            vec.len = next.data.size() - next.written;
            stream = stream_;
            vecCount = 1;
        }
        ngtcp2_ssize consumed = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &storage.path, &info, packet.data(), packet.size(), &consumed,
                                                         NGTCP2_WRITE_STREAM_FLAG_NONE, stream, vecCount ? &vec : nullptr,
                                                         vecCount, now);
        if (n < 0) {
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
                // Flow control (or a closed stream) holds the data back: send what else is due.
                const ngtcp2_ssize m = ngtcp2_conn_write_pkt(conn_, &storage.path, &info, packet.data(), packet.size(), now);
                if (m < 0) {
                    closeWithLibraryError(int(m));
                    return;
                }
                if (m == 0) break;
                server_->sendDatagram(remote_, packet.data(), size_t(m));
                continue;
            }
            closeWithLibraryError(int(n));
            return;
        }
        if (consumed > 0 && vecCount) {
            auto& next = sends_[firstUnwritten_];
            next.written += size_t(consumed);
            if (next.written == next.data.size()) {
                if (next.completion && queue_) {
                    queue_->async([completion = std::move(next.completion)] { completion(std::nullopt); });
                }
                next.completion = nullptr;
                ++firstUnwritten_;
            }
        }
        if (n == 0) break;
        server_->sendDatagram(remote_, packet.data(), size_t(n));
    }
    armTimer();
}

void QuicConnection::armTimer() {
    if (closed_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    const ngtcp2_tstamp now = timestamp();
    const auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
    timer_.expires_after(delay);
    timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->onTimer();
    });
}

void QuicConnection::onTimer() {
    if (closed_) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
    if (rv != 0) {
        closeWithLibraryError(rv);
        return;
    }
    writePackets();
}

void QuicConnection::post(std::function<void()> work) { asio::post(server_->strand(), std::move(work)); }

void QuicConnection::report(ConnectionState state) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == state) return;
        state_ = state;
    }
    if (!queue_) return;
    queue_->async([self = shared_from_this(), state] {
        StateHandler handler;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            handler = self->stateHandler_;
        }
        if (handler) handler(state);
    });
}

void QuicConnection::start(DispatchQueuePtr queue) {
    post([self = shared_from_this(), queue = std::move(queue)]() mutable {
        if (self->queue_) return;
        self->queue_ = std::move(queue);
        if (self->closed_) {
            const ConnectionState final = self->state();
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->state_ = ConnectionState{};
            }
            self->report(final);
            self->serviceReceives();
            return;
        }
        self->report(ConnectionState{ConnectionState::ready, std::nullopt});
        self->serviceReceives();
        self->writePackets();
    });
}

void QuicConnection::send(Bytes content, SendCompletion completion) {
    post([self = shared_from_this(), content = std::move(content), completion = std::move(completion)]() mutable {
        if (self->closed_) {
            const auto error = self->state().error.value_or(NetError::posix(PosixCode::cancelled));
            if (completion && self->queue_) self->queue_->async([completion, error] { completion(error); });
            return;
        }
        PendingSend pending;
        pending.streamOffset = self->streamWriteOffset_;
        self->streamWriteOffset_ += content.size();
        pending.data = std::move(content);
        pending.completion = std::move(completion);
        if (pending.data.empty()) {
            if (pending.completion && self->queue_) self->queue_->async([c = std::move(pending.completion)] { c(std::nullopt); });
            return;
        }
        self->sends_.push_back(std::move(pending));
        if (self->queue_) self->writePackets();
    });
}

void QuicConnection::receive(size_t minimumLength, size_t maximumLength, ReceiveCompletion completion) {
    post([self = shared_from_this(), minimumLength, maximumLength, completion = std::move(completion)]() mutable {
        self->receives_.push_back(PendingReceive{std::max<size_t>(minimumLength, 1), std::max<size_t>(maximumLength, 1),
                                                 std::move(completion)});
        self->serviceReceives();
        if (!self->closed_) self->writePackets();  // returned credit goes out at once
    });
}

void QuicConnection::serviceReceives() {
    if (!queue_) return;
    while (!receives_.empty()) {
        auto& next = receives_.front();
        const bool enough = inbound_.size() >= next.minimum;
        if (!enough && !inboundEnded_ && !inboundError_ && !closed_) return;
        const size_t take = std::min(inbound_.size(), next.maximum);
        Bytes data(inbound_.begin(), inbound_.begin() + long(take));
        inbound_.erase(inbound_.begin(), inbound_.begin() + long(take));
        const bool ended = inbound_.empty() && inboundEnded_;
        std::optional<NetError> error;
        if (inbound_.empty() && !inboundEnded_) {
            if (inboundError_) {
                error = inboundError_;
            } else if (closed_ && take == 0) {
                error = state().error.value_or(NetError::posix(PosixCode::cancelled));
            }
        }
        if (take > 0 && !closed_ && stream_ >= 0) {
            // The owner took these bytes: the peer may send as many again.
            ngtcp2_conn_extend_max_stream_offset(conn_, stream_, take);
            ngtcp2_conn_extend_max_offset(conn_, take);
        }
        auto completion = std::move(next.completion);
        receives_.pop_front();
        queue_->async([completion = std::move(completion), data = std::move(data), ended, error]() mutable {
            completion(std::move(data), ended, error);
        });
    }
}

bool QuicConnection::setQuicKeepAlive(double intervalSeconds) {
    post([self = shared_from_this(), intervalSeconds] {
        if (self->closed_) return;
        ngtcp2_conn_set_keep_alive_timeout(self->conn_, ngtcp2_duration(intervalSeconds * double(NGTCP2_SECONDS)));
        self->armTimer();
    });
    return true;
}

void QuicConnection::cancel() {
    post([self = shared_from_this()] {
        if (self->closed_) {
            if (!self->isFinal()) self->report(ConnectionState{ConnectionState::cancelled, std::nullopt});
            return;
        }
        self->finish(ConnectionState{ConnectionState::cancelled, std::nullopt}, NetError::posix(PosixCode::cancelled), true);
    });
}

void QuicConnection::finish(ConnectionState state, std::optional<NetError> error, bool sendClose, bool asEndOfStream) {
    if (closed_) return;
    reportHandshakeEnd(error.value_or(NetError::posix(PosixCode::connectionReset)));
    if (sendClose && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
        ngtcp2_connection_close_error close{};
        ngtcp2_connection_close_error_set_application_error(&close, 0, nullptr, 0);
        std::array<uint8_t, kMaxPacket> packet{};
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        ngtcp2_pkt_info info{};
        const auto n = ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet.data(), packet.size(), &close,
                                                          timestamp());
        if (n > 0) server_->sendDatagram(remote_, packet.data(), size_t(n));
    }
    closed_ = true;
    timer_.cancel();
    if (asEndOfStream) {
        inboundEnded_ = true;
    } else if (!inboundError_ && !inboundEnded_) {
        inboundError_ = error;
    }
    // Unsent messages never go out.
    const NetError sendError = error.value_or(NetError::posix(PosixCode::connectionReset));
    for (size_t i = firstUnwritten_; i < sends_.size(); ++i) {
        if (sends_[i].completion && queue_) {
            queue_->async([completion = std::move(sends_[i].completion), sendError] { completion(sendError); });
        }
    }
    sends_.clear();
    firstUnwritten_ = 0;
    if (queue_ || handedOver_) {
        if (queue_) {
            report(state);
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = state;  // reported once the owner starts it
        }
    }
    serviceReceives();
    server_->forget(this);
}

}  // namespace

ListenerCreation QuicListener::create(QuicListenerParameters parameters, ListenerOptions options) {
    if (parameters.presharedKey.empty() || parameters.alpn.empty() || parameters.alpn.size() > 255) {
        return ListenerCreation{nullptr, NetError::fromErrno(EINVAL)};
    }
    return ListenerCreation{std::make_shared<QuicServer>(std::move(parameters), std::move(options)), std::nullopt};
}
