#pragma once
// A QUIC client as a viewer would open its media route: an external pre-shared key with the identity
// "corvex", one application protocol, one bidirectional stream. Written for tests: it runs on the
// calling thread, driven by poll, and every wait has a deadline.

#include "Platform/Core/Bytes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

namespace QuicTesting {

// The listener's own choices: TLS 1.3, TLS_AES_128_GCM_SHA256, PSK exchanges only.
inline constexpr const char* priorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-KX-ALL:+ECDHE-PSK:+DHE-PSK:+PSK:%DISABLE_TLS13_COMPAT_MODE";

inline ngtcp2_tstamp timestamp() {
    return ngtcp2_tstamp(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The socket address of a numeric `host` ("10.0.0.2", "fe80::1%eth0") and `port`, for sockets of
// `socketType`; false when `host` is not a numeric address.
inline bool numericAddress(const std::string& host, uint16_t port, int socketType, sockaddr_storage* out,
                           socklen_t* length) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = socketType;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
    std::memcpy(out, found->ai_addr, found->ai_addrlen);
    *length = socklen_t(found->ai_addrlen);
    ::freeaddrinfo(found);
    return true;
}

// Every call runs the connection until its condition holds or its deadline passes.
class Client {
public:
    // Dials 127.0.0.1:`port` at once; handshake() or runUntil() drive it.
    Client(uint16_t port, Bytes key, std::string alpn) : Client("127.0.0.1", port, std::move(key), std::move(alpn)) {}
    // Dials `host` (numeric, "fe80::1%eth0" for a link-local one) from `from` (numeric; empty: the
    // system's choice).
    Client(const std::string& host, uint16_t port, Bytes key, std::string alpn, const std::string& from = "")
        : key_(std::move(key)), alpn_(std::move(alpn)) {
        if (!resolve(host, port, &remote_, &remoteLength_)) {
            failed_ = true;
            return;
        }
        fd_ = ::socket(remote_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int buffer = 4 << 20;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_storage bound{};
        socklen_t boundLength = 0;
        if (!from.empty() && (!resolve(from, 0, &bound, &boundLength) ||
                              ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), boundLength) != 0)) {
            failed_ = true;
        }
        // From a chosen address the socket stays unconnected: a host that listens on every address may
        // answer from another address of its machine than the one dialled, which a connected socket drops.
        connected_ = from.empty();
        if (connected_ && ::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), remoteLength_) != 0) failed_ = true;
        localLength_ = sizeof local_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &localLength_);

        ngtcp2_callbacks callbacks{};
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.recv_retry = [](ngtcp2_conn* conn, const ngtcp2_pkt_hd* header, void* user) {
            ++static_cast<Client*>(user)->retries_;
            return ngtcp2_crypto_recv_retry_cb(conn, header, user);
        };
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = [](uint8_t* out, size_t length, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, out, length); };
        callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void*) {
            cid->datalen = length;
            gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length);
            gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
        };
        callbacks.handshake_completed = [](ngtcp2_conn*, void* user) {
            static_cast<Client*>(user)->handshakeDone_ = true;
            return 0;
        };
        callbacks.acked_stream_data_offset = [](ngtcp2_conn*, int64_t, uint64_t offset, uint64_t length, void* user, void*) {
            static_cast<Client*>(user)->acked_ = offset + length;
            return 0;
        };
        callbacks.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t stream, uint64_t, const uint8_t* data,
                                        size_t length, void* user, void*) {
            auto* self = static_cast<Client*>(user);
            self->receivedCount_ += length;
            if (self->keepReceived_) self->received_.insert(self->received_.end(), data, data + length);
            if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->receivedEnd_ = true;
            ngtcp2_conn_extend_max_stream_offset(conn, stream, length);
            ngtcp2_conn_extend_max_offset(conn, length);
            return 0;
        };

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = timestamp();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_local = 4 << 20;
        params.initial_max_data = 8 << 20;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;

        ngtcp2_cid dcid{}, scid{};
        dcid.datalen = 18;
        gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
        scid.datalen = 18;
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
        ngtcp2_path path = currentPath();
        if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                   nullptr, this) != 0) {
            conn_ = nullptr;
            failed_ = true;
            return;
        }

        gnutls_psk_allocate_client_credentials(&credentials_);
        const gnutls_datum_t keyDatum{key_.data(), unsigned(key_.size())};
        gnutls_psk_set_client_credentials(credentials_, "corvex", &keyDatum, GNUTLS_PSK_KEY_RAW);
        gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
        gnutls_priority_set_direct(tls_, priorities, nullptr);
        ngtcp2_crypto_gnutls_configure_client_session(tls_);
        gnutls_credentials_set(tls_, GNUTLS_CRD_PSK, credentials_);
        const gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(alpn_.data()), unsigned(alpn_.size())};
        gnutls_alpn_set_protocols(tls_, &protocol, 1, 0);
        ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Client*>(ref->user_data)->conn_; };
        ref_.user_data = this;
        gnutls_session_set_ptr(tls_, &ref_);
        ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    }

    ~Client() {
        if (conn_) ngtcp2_conn_del(conn_);
        if (tls_) gnutls_deinit(tls_);
        if (credentials_) gnutls_psk_free_client_credentials(credentials_);
        if (fd_ >= 0) ::close(fd_);
    }

    // Runs until `condition` holds, the connection ends, or `limit` passes. True when it held.
    // The condition may be made true by another thread (the listener's owner on its queue) while
    // the peer has nothing to send: a connection with nothing in flight stays silent up to the idle
    // time-out, so the socket is waited on in short slices and the condition checked between them.
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (failed_ || std::chrono::steady_clock::now() >= deadline) return false;
            flush();
            if (failed_) return false;
            const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
            const ngtcp2_tstamp now = timestamp();
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = std::min(wait, pollSlice);
            if (expiry != UINT64_MAX) {
                wait = std::min(wait, std::chrono::milliseconds(expiry > now ? (expiry - now) / 1000000 + 1 : 0));
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(std::max<long>(wait.count(), 0))) > 0) readAll();
            // Timers are due whether or not packets arrived meanwhile: a steady inbound flow must
            // not hold back acknowledgements or loss recovery.
            if (!failed_ && ngtcp2_conn_get_expiry(conn_) <= timestamp()) {
                if (ngtcp2_conn_handle_expiry(conn_, timestamp()) != 0) failed_ = true;
            }
        }
        return true;
    }

    bool handshake(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return runUntil([this] { return handshakeDone_; }, limit);
    }
    bool failed() const { return failed_; }
    // Sends what is due now without reading anything (a test then looks at what arrives, unread).
    void sendPending() { flush(); }
    int socket() const { return fd_; }
    // Retry packets received: the listener asked the client to prove its address.
    int retries() const { return retries_; }
    // The peer closed the connection (CONNECTION_CLOSE received).
    bool closedByPeer() const { return closedByPeer_; }

    // Queues bytes on the stream (opened on first use); `finish` ends the stream after them.
    void write(const Bytes& data, bool finish = false) {
        if (stream_ < 0 && ngtcp2_conn_open_bidi_stream(conn_, &stream_, nullptr) != 0) failed_ = true;
        outbound_.insert(outbound_.end(), data.begin(), data.end());
        finishPending_ = finish;
    }
    uint64_t acked() const { return acked_; }
    size_t queued() const { return outbound_.size(); }
    const Bytes& received() const { return received_; }
    uint64_t receivedCount() const { return receivedCount_; }
    // Counts what arrives without keeping it (for throughput runs).
    void setKeepReceived(bool keep) { keepReceived_ = keep; }
    bool receivedEnd() const { return receivedEnd_; }

private:
    static constexpr std::chrono::milliseconds pollSlice{5};

    static bool resolve(const std::string& host, uint16_t port, sockaddr_storage* out, socklen_t* length) {
        return numericAddress(host, port, SOCK_DGRAM, out, length);
    }

    ngtcp2_path currentPath() {
        ngtcp2_path path{};
        path.local = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&local_), localLength_};
        path.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remoteLength_};
        return path;
    }

    void readAll() {
        std::array<uint8_t, 65536> buffer{};
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) return;
            ngtcp2_path path = currentPath();
            ngtcp2_pkt_info info{};
            const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, buffer.data(), size_t(n), timestamp());
            if (rv == NGTCP2_ERR_DRAINING) {
                closedByPeer_ = true;
                failed_ = true;
                return;
            }
            if (rv != 0) {
                failed_ = true;
                return;
            }
        }
    }

    void flush() {
        std::array<uint8_t, 1452> packet{};
        for (int i = 0; i < 4096; ++i) {
            ngtcp2_path_storage storage;
            ngtcp2_path_storage_zero(&storage);
            ngtcp2_pkt_info info{};
            ngtcp2_vec vec{outbound_.data() + sent_, outbound_.size() - sent_};
            const bool withData = stream_ >= 0 && (vec.len > 0 || (finishPending_ && !finSent_));
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
            if (withData && finishPending_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize consumed = -1;
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &storage.path, &info, packet.data(), packet.size(), &consumed,
                                                       flags, withData ? stream_ : -1, withData ? &vec : nullptr,
                                                       withData ? 1 : 0, timestamp());
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                n = ngtcp2_conn_write_pkt(conn_, &storage.path, &info, packet.data(), packet.size(), timestamp());
            } else if (n >= 0 && withData && consumed >= 0) {
                sent_ += size_t(consumed);
                if (finishPending_ && sent_ == outbound_.size()) finSent_ = true;
            }
            if (n < 0) {
                failed_ = true;
                return;
            }
            if (n == 0) return;
            if (connected_) {
                (void)::send(fd_, packet.data(), size_t(n), 0);
            } else {
                (void)::sendto(fd_, packet.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&remote_), remoteLength_);
            }
        }
    }

    Bytes key_;
    std::string alpn_;
    int fd_ = -1;
    sockaddr_storage local_{}, remote_{};
    socklen_t localLength_ = 0, remoteLength_ = 0;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    gnutls_psk_client_credentials_t credentials_ = nullptr;
    ngtcp2_crypto_conn_ref ref_{};
    bool handshakeDone_ = false;
    bool failed_ = false;
    bool closedByPeer_ = false;
    int retries_ = 0;
    bool connected_ = true;
    int64_t stream_ = -1;
    Bytes outbound_;  // kept until the end: ngtcp2 may send any of it again
    size_t sent_ = 0;
    bool finishPending_ = false;
    bool finSent_ = false;
    uint64_t acked_ = 0;
    Bytes received_;
    uint64_t receivedCount_ = 0;
    bool keepReceived_ = true;
    bool receivedEnd_ = false;
};

}  // namespace QuicTesting
