#pragma once
// Cryptographic primitives the protocol needs, on OpenSSL 3 EVP. All functions are thread-safe and
// report failure instead of returning weak output.

#include "Platform/Core/Bytes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Crypto {

// OpenSSL, initialised before main so that it stays usable until the process ends. Code that calls
// OpenSSL directly asks this first, which also links the initialisation in.
bool libraryReady();

using Digest = std::array<uint8_t, 32>;

Digest sha256(const uint8_t* data, size_t size);
inline Digest sha256(const Bytes& data) { return sha256(data.data(), data.size()); }
Digest hmacSha256(const Bytes& key, const uint8_t* data, size_t size);
inline Digest hmacSha256(const Bytes& key, const Bytes& data) { return hmacSha256(key, data.data(), data.size()); }

// HKDF-SHA256 (RFC 5869). An empty salt is allowed (treated as 32 zero bytes, as the RFC says).
// Nothing when `length` is 0 or above 255 * 32.
std::optional<Bytes> hkdfSha256(const Bytes& inputKey, const Bytes& salt, const Bytes& info, size_t length);

// Secure random bytes. Nothing when the system source fails: callers abort what they were doing.
std::optional<Bytes> randomBytes(size_t count);
// A uniform integer in [0, upperExclusive) without modulo bias. Nothing on source failure or
// upperExclusive == 0.
std::optional<uint64_t> randomUniform(uint64_t upperExclusive);

// Equal length and contents, in time independent of where they differ.
bool constantTimeEqual(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize);
inline bool constantTimeEqual(const Bytes& a, const Bytes& b) {
    return constantTimeEqual(a.data(), a.size(), b.data(), b.size());
}

// Standard base64 with "=" padding, no line breaks.
std::string base64Encode(const uint8_t* data, size_t size);
inline std::string base64Encode(const Bytes& data) { return base64Encode(data.data(), data.size()); }
// Strict: rejects characters outside the alphabet, whitespace and line breaks, missing or misplaced
// padding, and non-zero bits in the unused tail.
std::optional<Bytes> base64Decode(std::string_view text);

// A P-256 key-agreement private key.
class P256PrivateKey {
public:
    // A fresh key from the secure generator; nothing when generation fails.
    static std::optional<P256PrivateKey> generate();
    // From the 32-byte big-endian scalar; nothing when it is not a valid scalar.
    static std::optional<P256PrivateKey> fromRaw(const Bytes& scalar);

    P256PrivateKey(const P256PrivateKey&);
    P256PrivateKey& operator=(const P256PrivateKey&);
    P256PrivateKey(P256PrivateKey&&) noexcept;
    P256PrivateKey& operator=(P256PrivateKey&&) noexcept;
    ~P256PrivateKey();

    // The 32-byte scalar (store it only in the credential store).
    Bytes rawRepresentation() const;
    // The 64-byte public key X||Y (no 0x04 prefix).
    Bytes publicKeyRaw() const;
    // ECDH with a 64-byte raw peer public key: the 32-byte shared X coordinate. Nothing when the
    // peer key is not 64 bytes or not a point on the curve.
    std::optional<Bytes> sharedSecret(const Bytes& peerPublicRaw) const;

private:
    struct Impl;
    explicit P256PrivateKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// True when `raw` is a 64-byte X||Y point on P-256.
bool isValidP256PublicKey(const Bytes& raw);

}  // namespace Crypto
