#pragma once
// The host's six-digit pairing code and the transport parameters keyed by it. Every control and
// media connection is TLS-PSK keyed by SHA-256 of a fixed label and the code. This namespace only
// computes values; Platform/Net applies them to sockets (it owns the TLS and QUIC stacks).
// Pure apart from drawing random numbers; callable from any thread.

#include "Platform/Core/Bytes.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/TransportParameters.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Pairing {

// The PSK identity every peer sends, whatever the code.
inline constexpr std::string_view pskIdentity = "corvex";
// ALPN of the QUIC media listener.
inline constexpr std::string_view quicAlpn = "orvane-m1";

// The 32-byte pre-shared key and its identity, as the TLS stack takes them. The key is a secret:
// keep it in memory only, never log it.
struct PskMaterial {
    Bytes key;
    Bytes identity;
};

// How traffic is marked for the network (the Net layer maps it to IP_TOS / SO_PRIORITY).
enum class ServiceClass { interactiveVideo };

// TLS over TCP: TLS 1.2 only, one PSK cipher suite, no certificates.
struct TlsParameters {
    PskMaterial psk;
    uint16_t minVersion = 0x0303;                       // TLS 1.2
    uint16_t maxVersion = 0x0303;
    uint16_t cipherSuite = 0x00A8;                      // TLS_PSK_WITH_AES_128_GCM_SHA256
    std::string opensslCipherName = "PSK-AES128-GCM-SHA256";
};

// A TCP control or media connection (host listener when isRemote, else a viewer's connection).
// Only the four keep-alive numbers depend on the role.
struct TcpParameters {
    TlsParameters tls;
    bool noDelay = true;
    bool keepAlive = true;
    int keepAliveIdleSeconds = 0;
    int keepAliveIntervalSeconds = 0;
    int keepAliveCount = 0;
    // Unacknowledged data or unanswered probes for this long drop the connection (TCP_USER_TIMEOUT).
    int connectionDropTimeSeconds = 0;
    bool includePeerToPeer = false;
    ServiceClass serviceClass = ServiceClass::interactiveVideo;
};

// The host's QUIC media listener: TLS 1.3 external PSK inside QUIC.
struct QuicParameters {
    PskMaterial psk;
    std::string alpn{quicAlpn};
    uint32_t idleTimeoutMs = 8000;
    uint16_t cipherSuite = 0x1301;                      // TLS_AES_128_GCM_SHA256
    // Applied to each accepted QUIC connection: one keep-alive packet this often.
    double keepAliveIntervalSeconds = 2.0;
    bool includePeerToPeer = false;
    ServiceClass serviceClass = ServiceClass::interactiveVideo;
};

// A new code: uniform over 000000..999999 from the secure generator, formatted "%06d".
// Nothing when the secure source fails; the caller must not fall back to a weaker code.
[[nodiscard]] std::optional<std::string> makeCode();
// The six-digit text of a draw in 0..999999, leading zeros kept.
std::string formatCode(uint32_t value);

// Once a viewer and a host of ours have paired, their connections are keyed by the static ECDH
// secret of their device keys instead of the code: nobody else can compute the key, so whoever
// answers at the host's address learns nothing to try codes against. The identity names the viewer
// (other peers never send it): HKDF-SHA256(shared, salt = identity, paired-key label).
// Nothing when the identifier is unusable or the derivation fails.
std::optional<PskMaterial> pairedPskMaterial(const Bytes& shared, const std::string& viewerDeviceID);
// The viewer's identifier in a paired identity; nothing for any other identity.
std::optional<std::string> pairedViewer(std::string_view identity);
// The longest identity a TLS stack must carry: the paired prefix and a 64-byte identifier.
inline constexpr size_t maxIdentityLength = 80;

// Key and identity for a code, from its exact UTF-8 bytes (no trimming, leading zeros kept).
PskMaterial pskMaterial(const std::string& code);
TlsParameters tlsOptions(const std::string& code);
TcpParameters parameters(const std::string& code, bool isRemote);
QuicParameters quicParameters(const std::string& code);

// The same values in the form Platform/Net's Connection and Listener take.
ConnectionParameters connectionParameters(const std::string& code, bool isRemote);
// The same socket settings with another key and identity (a paired connection).
ConnectionParameters connectionParameters(const PskMaterial& psk, bool isRemote);
QuicListenerParameters quicListenerParameters(const std::string& code);

// Called once a QUIC media connection was accepted: one keep-alive packet every
// QuicParameters::keepAliveIntervalSeconds. A connection without QUIC under it stays as it is
// (returns false).
bool applyQUICKeepalive(const ConnectionPtr& connection);

}  // namespace Pairing
