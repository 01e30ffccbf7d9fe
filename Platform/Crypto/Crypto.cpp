#include "Platform/Crypto/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <limits>

namespace Crypto {

namespace {

// The queues' worker threads live until the process ends (see DispatchQueue), so a handshake or a
// digest may still run on one while exit() runs the atexit handlers: OpenSSL must not free its
// state under them. The first initialisation decides, and this one runs before main.
const bool libraryKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// One deleter for every OpenSSL handle type: Deleter<EVP_PKEY_free> and so on.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using PkeyCtxDeleter = Deleter<EVP_PKEY_CTX_free>;
using MacDeleter = Deleter<EVP_MAC_free>;
using MacCtxDeleter = Deleter<EVP_MAC_CTX_free>;
using KdfDeleter = Deleter<EVP_KDF_free>;
using KdfCtxDeleter = Deleter<EVP_KDF_CTX_free>;
using ParamBldDeleter = Deleter<OSSL_PARAM_BLD_free>;
using ParamDeleter = Deleter<OSSL_PARAM_free>;

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;

constexpr char kCurveName[] = "prime256v1";
constexpr size_t kCoordinateSize = 32;

// An empty buffer's data() may be null; OpenSSL wants a valid pointer even for zero bytes.
const uint8_t* nonNull(const uint8_t* p) {
    static const uint8_t empty = 0;
    return p ? p : &empty;
}

std::optional<Digest> hmacRaw(const uint8_t* key, size_t keySize, const uint8_t* data, size_t size) {
    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return std::nullopt;
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return std::nullopt;
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx.get(), nonNull(key), keySize, params) != 1) return std::nullopt;
    if (EVP_MAC_update(ctx.get(), nonNull(data), size) != 1) return std::nullopt;
    Digest out{};
    size_t outSize = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &outSize, out.size()) != 1 || outSize != out.size())
        return std::nullopt;
    return out;
}

// 0x04 || X || Y, the uncompressed SEC1 form OpenSSL imports and exports.
Bytes uncompressedFromRaw(const Bytes& raw) {
    Bytes point;
    point.reserve(1 + raw.size());
    point.push_back(0x04);
    point.insert(point.end(), raw.begin(), raw.end());
    return point;
}

// Imports a 64-byte raw public key; OpenSSL checks the point is on the curve during import.
PkeyPtr publicKeyFromRaw(const Bytes& raw) {
    if (raw.size() != 2 * kCoordinateSize) return nullptr;
    Bytes point = uncompressedFromRaw(raw);
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
    PkeyPtr owned(key);
    // fromdata decodes the point; an explicit check also refuses the point at infinity and
    // points outside the prime-order group.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return owned;
}

Bytes rawPublicOf(EVP_PKEY* key) {
    uint8_t point[1 + 2 * kCoordinateSize];
    size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size) != 1 ||
        size != sizeof point || point[0] != 0x04)
        return {};
    return Bytes(point + 1, point + sizeof point);
}

// Builds a full key pair from a scalar: the public point is computed with the EC_POINT API, which
// is still the only way OpenSSL 3 offers to multiply by the generator.
PkeyPtr keyPairFromScalar(const Bytes& scalar) {
    if (scalar.size() != kCoordinateSize) return nullptr;
    BnPtr priv(BN_bin2bn(scalar.data(), int(scalar.size()), nullptr));
    if (!priv) return nullptr;
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                               &EC_GROUP_free);
    if (!group) return nullptr;
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), order) >= 0) return nullptr;
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pub(EC_POINT_new(group.get()), &EC_POINT_free);
    if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1) return nullptr;
    uint8_t point[1 + 2 * kCoordinateSize];
    if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr) !=
        sizeof point)
        return nullptr;

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
    OPENSSL_cleanse(point, sizeof point);
    if (!params) return nullptr;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) return nullptr;
    return PkeyPtr(key);
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool libraryReady() { return libraryKeptUntilExit; }

struct P256PrivateKey::Impl {
    PkeyPtr key;
};

Digest sha256(const uint8_t* data, size_t size) {
    Digest out{};
    unsigned int outSize = 0;
    // EVP_Digest only fails on allocation failure; a zero digest is never returned as success
    // because callers compare digests, so abort rather than hand back a predictable value.
    if (EVP_Digest(nonNull(data), size, out.data(), &outSize, EVP_sha256(), nullptr) != 1 || outSize != out.size())
        OPENSSL_die("SHA-256 failed", __FILE__, __LINE__);
    return out;
}

Digest hmacSha256(const Bytes& key, const uint8_t* data, size_t size) {
    auto out = hmacRaw(key.data(), key.size(), data, size);
    if (!out) OPENSSL_die("HMAC-SHA256 failed", __FILE__, __LINE__);
    return *out;
}

std::optional<Bytes> hkdfSha256(const Bytes& inputKey, const Bytes& salt, const Bytes& info, size_t length) {
    if (length == 0 || length > 255 * 32) return std::nullopt;
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::nullopt;
    // RFC 5869: an absent salt is HashLen zero bytes. Passing them explicitly keeps the result
    // independent of how the provider treats an empty salt parameter.
    static const uint8_t zeroSalt[32] = {};
    const uint8_t* saltData = salt.empty() ? zeroSalt : salt.data();
    const size_t saltSize = salt.empty() ? sizeof zeroSalt : salt.size();
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(nonNull(inputKey.data())),
                                          inputKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(saltData), saltSize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(nonNull(info.data())),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
    return out;
}

std::optional<Bytes> randomBytes(size_t count) {
    Bytes out(count);
    if (count == 0) return out;
    if (count > size_t(std::numeric_limits<int>::max())) return std::nullopt;
    if (RAND_bytes(out.data(), int(count)) != 1) return std::nullopt;
    return out;
}

std::optional<uint64_t> randomUniform(uint64_t upperExclusive) {
    if (upperExclusive == 0) return std::nullopt;
    // Rejection sampling: draw from the largest multiple of upperExclusive below 2^64.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() - (std::numeric_limits<uint64_t>::max() % upperExclusive);
    for (;;) {
        uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return std::nullopt;
        if (v < limit) return v % upperExclusive;
    }
}

bool constantTimeEqual(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize) {
    if (aSize != bSize) return false;
    if (aSize == 0) return true;
    return CRYPTO_memcmp(a, b, aSize) == 0;
}

std::string base64Encode(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    const size_t rest = size - i;
    if (rest == 1) {
        const uint32_t v = uint32_t(data[i]) << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        size_t padding = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only in the last quantum, only in its last two places, and only trailing.
                if (!last || k < 2) return std::nullopt;
                ++padding;
                v[k] = 0;
            } else {
                if (padding) return std::nullopt;
                v[k] = base64Value(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out.push_back(uint8_t(bits >> 16));
        if (padding == 2) {
            if (bits & 0xFFFF) return std::nullopt;  // non-zero bits in the unused tail
        } else {
            out.push_back(uint8_t(bits >> 8));
            if (padding == 1) {
                if (bits & 0xFF) return std::nullopt;
            } else {
                out.push_back(uint8_t(bits));
            }
        }
    }
    return out;
}

P256PrivateKey::P256PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
P256PrivateKey::P256PrivateKey(const P256PrivateKey& other)
    : impl_(std::make_unique<Impl>()) {
    if (other.impl_ && other.impl_->key) {
        EVP_PKEY_up_ref(other.impl_->key.get());
        impl_->key.reset(other.impl_->key.get());
    }
}
P256PrivateKey& P256PrivateKey::operator=(const P256PrivateKey& other) {
    if (this != &other) *this = P256PrivateKey(other);
    return *this;
}
P256PrivateKey::P256PrivateKey(P256PrivateKey&&) noexcept = default;
P256PrivateKey& P256PrivateKey::operator=(P256PrivateKey&&) noexcept = default;
P256PrivateKey::~P256PrivateKey() = default;

std::optional<P256PrivateKey> P256PrivateKey::generate() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return std::nullopt;
    char curve[] = "prime256v1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return std::nullopt;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->key.reset(key);
    return P256PrivateKey(std::move(impl));
}

std::optional<P256PrivateKey> P256PrivateKey::fromRaw(const Bytes& scalar) {
    PkeyPtr key = keyPairFromScalar(scalar);
    if (!key) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->key = std::move(key);
    return P256PrivateKey(std::move(impl));
}

Bytes P256PrivateKey::rawRepresentation() const {
    if (!impl_ || !impl_->key) return {};
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return {};
    BnPtr priv(raw);
    Bytes out(kCoordinateSize);
    if (BN_bn2binpad(priv.get(), out.data(), int(out.size())) != int(out.size())) return {};
    return out;
}

Bytes P256PrivateKey::publicKeyRaw() const {
    if (!impl_ || !impl_->key) return {};
    return rawPublicOf(impl_->key.get());
}

std::optional<Bytes> P256PrivateKey::sharedSecret(const Bytes& peerPublicRaw) const {
    if (!impl_ || !impl_->key) return std::nullopt;
    PkeyPtr peer = publicKeyFromRaw(peerPublicRaw);
    if (!peer) return std::nullopt;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return std::nullopt;
    size_t size = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1 || size != kCoordinateSize) return std::nullopt;
    Bytes out(size);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &size) != 1 || size != kCoordinateSize) return std::nullopt;
    return out;
}

bool isValidP256PublicKey(const Bytes& raw) { return publicKeyFromRaw(raw) != nullptr; }

}  // namespace Crypto
