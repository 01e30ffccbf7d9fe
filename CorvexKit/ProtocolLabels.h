#pragma once
// The fixed labels every host and viewer must share: the transport key derivation, the two HKDF
// infos of device authentication, and the key and identity of a paired connection. They are domain separators, not secrets. Changing any
// of them makes this build unable to talk to every earlier host and viewer, so they never change.

#include <string_view>

namespace ProtocolLabels {

// Prefix of the pairing-code pre-shared key: SHA-256(pskDerivation || code).
inline constexpr std::string_view pskDerivation = "orvane-psk-v1-key";
// HKDF info of the device key derived from the static ECDH secret.
inline constexpr std::string_view deviceKey = "orvane-device-auth-key-1";
// HKDF info of the host-proof key (salted with the viewer's nonce).
inline constexpr std::string_view hostProof = "orvane-host-proof-1";

// HKDF info of the transport key a paired viewer and host derive from their static ECDH secret.
inline constexpr std::string_view pairedKey = "orvane-paired-psk-1";
// Start of the PSK identity a paired viewer sends; its device identifier follows.
inline constexpr std::string_view pairedIdentityPrefix = "orvane-paired-1:";

// Peers check nothing but the bytes, so the lengths are part of the wire contract too.
static_assert(pskDerivation.size() == 17);
static_assert(deviceKey.size() == 24);
static_assert(hostProof.size() == 19);

}  // namespace ProtocolLabels
