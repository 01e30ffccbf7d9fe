#pragma once
// The viewer's side of device authentication: the ECDH secret between this computer's key (shared
// with the host role) and a host's public key, and the mark that a host has once proved itself.
// Stateless; called on a session's network queue.

#include "Platform/Core/Bytes.h"

#include <string>
#include <variant>

namespace ViewerIdentity {

enum class AuthError {
    badPeerKey,      // not a raw 64-byte P-256 public key
    noSharedSecret,  // the agreement failed
    noPrivateKey,    // this computer's key could not be read or lastingly stored
};

// The 32-byte shared secret, or why there is none. The private key is created and stored on first
// use; a key that could not be stored is never used, so a pairing never rests on a key that would
// change on the next run.
std::variant<Bytes, AuthError> sharedSecret(const Bytes& peerData);

// Records that `hostID` proved its identity; from then on every opening with it requires a proof.
// False when the mark could not be stored.
[[nodiscard]] bool rememberHostProof(const std::string& hostID);

inline std::string peerKeyRecord(const std::string& hostID) { return "peerpub:" + hostID; }
inline std::string hostProofRecord(const std::string& hostID) { return "hostProof:" + hostID; }

}  // namespace ViewerIdentity
