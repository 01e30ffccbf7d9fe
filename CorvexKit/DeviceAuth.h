#pragma once
// Device authentication above the pairing-code transport. Each Mac holds one P-256 key pair; the
// static ECDH secret between host and viewer keys a challenge response (viewer proves its key) and
// a host proof (host proves its key, bound to the viewer's nonce). The callers compute the shared
// secret themselves (TrustStore on the host, the viewer session on the viewer).
// Stateless and callable from any thread.

#include "Platform/Core/Bytes.h"

#include <cstddef>
#include <optional>

namespace DeviceAuth {

inline constexpr size_t nonceLength = 32;
inline constexpr size_t keyLength = 32;

// The device-key HKDF info as bytes.
const Bytes& hkdfInfo();

// 32 bytes from the secure source. Nothing when it fails: the caller abandons the opening rather
// than send a weak or zero nonce.
[[nodiscard]] std::optional<Bytes> makeNonce();

// HKDF-SHA256(shared, empty salt, device-key label) -> 32 bytes. The same on both sides.
// Nothing only when the key derivation itself fails.
[[nodiscard]] std::optional<Bytes> deriveKey(const Bytes& shared);

// HMAC-SHA256(key, hostNonce): the "hmac" of an auth response.
Bytes response(const Bytes& key, const Bytes& nonce);

// Whether `hmac` is the response to `nonce` under `key`, compared in constant time. A key that is
// not 32 bytes never verifies (an empty key would be a key anyone knows).
[[nodiscard]] bool verify(const Bytes& key, const Bytes& nonce, const Bytes& hmac);

// HMAC-SHA256(HKDF(shared, salt = viewerNonce, host-proof label), hostNonce).
[[nodiscard]] std::optional<Bytes> hostProof(const Bytes& shared, const Bytes& viewerNonce, const Bytes& hostNonce);

// Whether `proof` is the host proof for these nonces under this shared secret (constant time).
[[nodiscard]] bool verifyHost(const Bytes& shared, const Bytes& viewerNonce, const Bytes& hostNonce,
                              const Bytes& proof);

}  // namespace DeviceAuth
