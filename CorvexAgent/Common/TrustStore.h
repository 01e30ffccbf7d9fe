#pragma once
// This computer's identity (device identifier and P-256 key-agreement key, shared by the host and
// viewer roles) and the viewer devices it trusts as a host, on top of AgentKeychain. The private
// key lives in the CredentialStore, never among the records. Callable from any thread: the identity
// is created under one process-wide lock, and trust/revoke serialize on the store's own lock.

#include "Platform/Core/Bytes.h"
#include "Platform/Crypto/Crypto.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TrustStore {

struct TrustedDevice {
    std::string id;
    std::string name;   // the stored name, else the identifier
    int64_t since = 0;  // seconds since 1970 (UTC); distantPast when no readable date is stored
    bool operator==(const TrustedDevice&) const = default;
};

// 0001-01-01T00:00:00Z, the date shown for a device whose trust date cannot be read.
inline constexpr int64_t distantPast = -62135596800;

enum class Enrollment { invalidKey, alreadyTrusted, needsApproval };

// This computer's identifier: a canonical upper-case UUID, created and stored on first use.
std::string deviceID();
// This computer's private key: from the credential store, else adopted once from a legacy
// "macPrivateKey" record, else newly generated and stored. Nothing when no lasting key can be had
// (the credential store cannot be written): callers fail the operation rather than use a key that
// would change on the next run.
std::optional<Crypto::P256PrivateKey> privateKey();
// The raw 64-byte public key of privateKey(); nothing when there is no key.
std::optional<Bytes> publicKeyData();

Enrollment enrollment(const Bytes& offeredKey, const std::optional<Bytes>& trustedKey);

// The ECDH secret between privateKey() and the device's stored "trust:" key; nothing when the
// record is missing or invalid or the agreement fails.
std::optional<Bytes> sharedSecret(const std::string& deviceID);

// The host proof for one challenge of a trusted device; nothing without a usable stored key.
std::optional<Bytes> hostProof(const std::string& deviceID, const Bytes& viewerNonce, const Bytes& hostNonce);
// Whether a challenge response is right for the device's stored key (constant-time compare).
bool verify(const std::string& deviceID, const Bytes& nonce, const Bytes& hmac);

// Identifiers a device may enrol with: non-empty, at most 64 bytes, no "," and no control
// characters (a comma would break the "trustedIDs" list; longer ids make file names too long).
bool isAcceptableDeviceID(const std::string& deviceID);

// Records the device as trusted. False when the identifier is not acceptable or a record could not
// be written (the enrolment then fails; nothing half-trusted is left in the list).
[[nodiscard]] bool trust(const std::string& deviceID, const std::string& name, const Bytes& publicKey);
void revoke(const std::string& deviceID);
std::vector<TrustedDevice> trustedDevices();

// "2026-12-15T08:16:57Z" for a time in seconds since 1970, and back (nothing when unparsable).
std::string iso8601(int64_t secondsSince1970);
std::optional<int64_t> parseIso8601(const std::string& text);

}  // namespace TrustStore
