#pragma once
// The values a TLS-PSK connection or listener is built from. The pairing code's owner derives the
// key and picks the socket numbers; this layer only applies them.

#include "Platform/Core/Bytes.h"
#include "Platform/Net/Endpoint.h"

#include <functional>
#include <optional>
#include <string>

// A server's keys by the identity a client names, asked on a network thread during the handshake
// with the client's address and that identity. Nothing refuses the client: it hears that its
// identity is unknown, and no key is tried. Must be thread-safe.
using PskLookup = std::function<std::optional<Bytes>(const Endpoint& source, const std::string& identity)>;

// TCP socket settings. Zero for a number means "leave the system default".
struct TcpOptions {
    bool noDelay = true;            // Nagle off: frames are latency-bound
    bool keepAlive = true;
    int keepAliveIdleSeconds = 0;   // TCP_KEEPIDLE
    int keepAliveIntervalSeconds = 0;  // TCP_KEEPINTVL
    int keepAliveCount = 0;         // TCP_KEEPCNT
    // Give up on a peer that leaves data or keep-alive probes unanswered this long (TCP_USER_TIMEOUT).
    int dropTimeSeconds = 0;
    // Mark the traffic as interactive video (IP_TOS / IPV6_TCLASS AF41 and SO_PRIORITY).
    bool interactiveVideo = true;

    bool operator==(const TcpOptions&) const = default;
};

// How the check of a client's key ended in a listener's handshake.
enum class KeyCheckEnd {
    proved,     // the handshake completed: the client holds the key
    wrongKey,   // the client's key is another one
    abandoned,  // the handshake ended otherwise (reset, time-out, cancelled) before it told
};

// A listener owner's say over each key a client offers, asked synchronously on the listener's own
// thread. `begin` runs once the client has named its identity, just before its key is checked:
// false ends the handshake there, before anything about the key is known, so the client learns
// nothing of it. `end` runs once for every begin that returned true, before the client can learn
// the outcome. An owner that budgets wrong keys keeps an exact count with it however many
// handshakes run at once. Both must be thread-safe. Empty: every key is checked, nobody is told.
struct KeyCheckGate {
    std::function<bool(const Endpoint& source, const std::string& identity)> begin;
    std::function<void(const Endpoint& source, KeyCheckEnd end)> end;
};

// TLS 1.2 with two pre-shared-key suites, no certificates: the pre-shared key is the only credential.
// DHE-PSK-AES128-GCM-SHA256 (an ephemeral key exchange besides the key) is offered first and preferred
// by the host; PSK-AES128-GCM-SHA256 serves peers that offer only that one.
struct ConnectionParameters {
    Bytes presharedKey;                // 32 bytes in practice; never logged
    std::string pskIdentity = "corvex";
    TcpOptions tcp;
    // A listener's connections only.
    KeyCheckGate keyCheck;
    // Server side: when set, it alone decides the key of every identity; otherwise only pskIdentity
    // is known, with presharedKey.
    PskLookup serverKeys;
};

// The QUIC media listener: TLS 1.3 inside QUIC with an external pre-shared key (suite
// TLS_AES_128_GCM_SHA256, no certificates), one application protocol, and an idle time-out.
struct QuicListenerParameters {
    Bytes presharedKey;                // 32 bytes in practice; never logged
    std::string pskIdentity = "corvex";
    std::string alpn;                  // the single protocol a client must offer
    uint32_t idleTimeoutMilliseconds = 8000;
    // Mark the traffic as interactive video (IP_TOS / IPV6_TCLASS AF41 and SO_PRIORITY).
    bool interactiveVideo = true;
    // Asked on the listener's thread once a client has proven its address, before any state is set up
    // for it: false drops the client unanswered. Empty: every client. Must be thread-safe.
    std::function<bool(const Endpoint& source)> admitSource;
    KeyCheckGate keyCheck;
    // When set, it alone decides the key of every identity; otherwise only pskIdentity is known,
    // with presharedKey.
    PskLookup serverKeys;
};
