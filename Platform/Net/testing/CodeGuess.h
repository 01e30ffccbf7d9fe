#pragma once
// One guess at a host's pairing code as a stranger on the network would make it: a handshake keyed by
// the guessed code from a chosen source address, over TLS-PSK (TCP) or QUIC, and what the host made of
// it. Written for the attack test and the guessing bench; blocking, every wait has a deadline.

#include "Platform/Core/Bytes.h"
#include "Platform/Net/testing/QuicTestClient.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace CodeGuess {

enum class Outcome {
    accepted,  // the handshake completed: the guess was right
    wrong,     // the host answered the guess: wrong code
    refused,   // no verdict: the host closed or never answered before the handshake could end
};

inline const char* name(Outcome outcome) {
    switch (outcome) {
        case Outcome::accepted: return "accepted";
        case Outcome::wrong: return "wrong";
        case Outcome::refused: return "refused";
    }
    return "?";
}

namespace detail {

struct Psk {
    Bytes key;
    int alert = -1;  // the description of the first alert the host sent
};

inline int pskIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

inline unsigned clientPsk(SSL* ssl, const char*, char* identity, unsigned maxIdentity, unsigned char* psk, unsigned maxPsk) {
    const auto* state = static_cast<Psk*>(SSL_get_ex_data(ssl, pskIndex()));
    if (!state || maxIdentity < 7 || state->key.size() > maxPsk) return 0;
    std::strcpy(identity, "corvex");
    std::memcpy(psk, state->key.data(), state->key.size());
    return unsigned(state->key.size());
}

inline void onInfo(const SSL* ssl, int where, int value) {
    if (!(where & SSL_CB_READ_ALERT)) return;
    auto* state = static_cast<Psk*>(SSL_get_ex_data(ssl, pskIndex()));
    if (state && state->alert < 0) state->alert = value & 0xff;
}

// Waits for `fd` to become readable or writable as OpenSSL asked; false at the deadline.
inline bool await(int fd, int sslError, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, short(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, int(left.count())) > 0;
}

}  // namespace detail

// A TLS 1.2 handshake with the plain PSK suite every peer offers, keyed by `key` (the key a pairing
// code derives), from `from` to `host`:`port`. `connected`, when given, sees the socket once it is
// connected (it is closed on return).
inline Outcome overTcp(const std::string& host, uint16_t port, const Bytes& key, const std::string& from,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       const std::function<void(int fd)>& connected = nullptr) {
    sockaddr_storage remote{}, local{};
    socklen_t remoteLength = 0, localLength = 0;
    if (!QuicTesting::numericAddress(host, port, SOCK_STREAM, &remote, &remoteLength) ||
        !QuicTesting::numericAddress(from, 0, SOCK_STREAM, &local, &localLength)) {
        return Outcome::refused;
    }
    const int fd = ::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Outcome::refused;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Outcome outcome = Outcome::refused;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    detail::Psk state{key};
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), remoteLength) == 0) {
        if (connected) connected(fd);
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_security_level(ctx, 1);
        SSL_CTX_set_cipher_list(ctx, "PSK-AES128-GCM-SHA256");
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_psk_client_callback(ctx, &detail::clientPsk);
        SSL_CTX_set_info_callback(ctx, &detail::onInfo);
        ssl = SSL_new(ctx);
        SSL_set_ex_data(ssl, detail::pskIndex(), &state);
        SSL_set_fd(ssl, fd);
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        for (;;) {
            ERR_clear_error();
            const int ret = SSL_connect(ssl);
            if (ret == 1) {
                outcome = Outcome::accepted;
                break;
            }
            const int error = SSL_get_error(ssl, ret);
            if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && detail::await(fd, error, deadline)) continue;
            // A wrong key fails the Finished message: bad_record_mac or decrypt_error. Anything else (a
            // close before the handshake, a reset) answers nothing about the code.
            outcome = state.alert == SSL3_AD_BAD_RECORD_MAC || state.alert == TLS1_AD_DECRYPT_ERROR ? Outcome::wrong
                                                                                                  : Outcome::refused;
            break;
        }
    }
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ::close(fd);
    return outcome;
}

// A QUIC handshake as a media route opens it (alpn `alpn`), keyed by `key`, from `from`. A host that
// refuses the source stays silent, so silence until `limit` counts as refused.
inline Outcome overQuic(const std::string& host, uint16_t port, const Bytes& key, const std::string& alpn,
                        const std::string& from, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    QuicTesting::Client client(host, port, key, alpn, from);
    if (client.handshake(limit)) return Outcome::accepted;
    return client.closedByPeer() ? Outcome::wrong : Outcome::refused;
}

// One guess keyed by `key` from each address of `from`, all at once: over TCP every connection is
// open (and so let in by the host) before any of them begins its handshake; over QUIC they all start
// together. Returns how many of them the host answered.
inline int burst(const std::vector<std::string>& from, const std::string& to, uint16_t port, const Bytes& key,
                 bool quic, const std::string& alpn = "orvane-m1") {
    std::latch go(std::ptrdiff_t(from.size()) + 1);
    std::atomic<int> answered{0};
    std::vector<std::thread> guessers;
    for (const std::string& source : from) {
        guessers.emplace_back([&, source] {
            Outcome outcome = Outcome::refused;
            if (quic) {
                go.arrive_and_wait();
                outcome = overQuic(to, port, key, alpn, source, std::chrono::seconds(3));
            } else {
                bool arrived = false;
                outcome = overTcp(to, port, key, source, std::chrono::seconds(15), [&](int) {
                    arrived = true;
                    go.arrive_and_wait();
                });
                if (!arrived) go.count_down();
            }
            if (outcome == Outcome::wrong) ++answered;
        });
    }
    // Each TCP connection reaches the host's accept queue with its connect(); a moment more lets the
    // host take them all in before the handshakes begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    go.arrive_and_wait();
    for (auto& t : guessers) t.join();
    return answered.load();
}

}  // namespace CodeGuess
