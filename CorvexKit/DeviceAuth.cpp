#include "CorvexKit/DeviceAuth.h"

#include "CorvexKit/ProtocolLabels.h"
#include "Platform/Crypto/Crypto.h"

namespace DeviceAuth {
namespace {

Bytes toBytes(const Crypto::Digest& digest) { return Bytes(digest.begin(), digest.end()); }

const Bytes& hostProofInfo() {
    static const Bytes info = bytesOf(ProtocolLabels::hostProof);
    return info;
}

std::optional<Bytes> hostKey(const Bytes& shared, const Bytes& viewerNonce) {
    return Crypto::hkdfSha256(shared, viewerNonce, hostProofInfo(), keyLength);
}

}  // namespace

const Bytes& hkdfInfo() {
    static const Bytes info = bytesOf(ProtocolLabels::deviceKey);
    return info;
}

std::optional<Bytes> makeNonce() { return Crypto::randomBytes(nonceLength); }

std::optional<Bytes> deriveKey(const Bytes& shared) {
    return Crypto::hkdfSha256(shared, Bytes{}, hkdfInfo(), keyLength);
}

Bytes response(const Bytes& key, const Bytes& nonce) { return toBytes(Crypto::hmacSha256(key, nonce)); }

bool verify(const Bytes& key, const Bytes& nonce, const Bytes& hmac) {
    if (key.size() != keyLength) return false;
    return Crypto::constantTimeEqual(response(key, nonce), hmac);
}

std::optional<Bytes> hostProof(const Bytes& shared, const Bytes& viewerNonce, const Bytes& hostNonce) {
    const std::optional<Bytes> key = hostKey(shared, viewerNonce);
    if (!key) return std::nullopt;
    return toBytes(Crypto::hmacSha256(*key, hostNonce));
}

bool verifyHost(const Bytes& shared, const Bytes& viewerNonce, const Bytes& hostNonce, const Bytes& proof) {
    const std::optional<Bytes> expected = hostProof(shared, viewerNonce, hostNonce);
    return expected && Crypto::constantTimeEqual(*expected, proof);
}

}  // namespace DeviceAuth
