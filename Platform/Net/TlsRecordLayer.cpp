#include "Platform/Net/TlsRecordLayer.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr size_t kKeyLength = 16;
constexpr size_t kImplicitIvLength = 4;
constexpr size_t kNonceLength = kImplicitIvLength + TlsRecordLayer::kExplicitNonceLength;
constexpr size_t kAadLength = 13;
// Encrypted bytes taken per read(): many records per system call (1 MiB measured faster than 256 KiB
// with 1 MiB frames).
constexpr size_t kReadBufferLength = 1 << 20;

void putU64(uint8_t* out, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = uint8_t(v);
}

void putU16(uint8_t* out, size_t v) {
    out[0] = uint8_t(v >> 8);
    out[1] = uint8_t(v);
}

// What each record's tag also covers: its sequence number, type, version and plaintext length.
struct Aad {
    uint8_t bytes[kAadLength];
    Aad(uint64_t sequence, uint8_t type, size_t plainLength) {
        putU64(bytes, sequence);
        bytes[8] = type;
        bytes[9] = 0x03;
        bytes[10] = 0x03;
        putU16(bytes + 11, plainLength);
    }
};

// The TLS 1.2 key block for AES-128-GCM (no MAC keys): client key, server key, client IV, server IV.
struct KeyBlock {
    uint8_t bytes[2 * kKeyLength + 2 * kImplicitIvLength];
    ~KeyBlock() { OPENSSL_cleanse(bytes, sizeof bytes); }
    const uint8_t* key(bool client) const { return bytes + (client ? 0 : kKeyLength); }
    const uint8_t* iv(bool client) const { return bytes + 2 * kKeyLength + (client ? 0 : kImplicitIvLength); }
};

// PRF(master_secret, "key expansion", server_random + client_random) with the suite's SHA-256.
bool deriveKeyBlock(SSL* ssl, KeyBlock& block) {
    uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
    uint8_t seed[2 * SSL3_RANDOM_SIZE];
    const SSL_SESSION* session = SSL_get0_session(ssl);
    const size_t masterLength = session ? SSL_SESSION_get_master_key(session, master, sizeof master) : 0;
    const bool randoms = SSL_get_server_random(ssl, seed, SSL3_RANDOM_SIZE) == SSL3_RANDOM_SIZE &&
                         SSL_get_client_random(ssl, seed + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE) == SSL3_RANDOM_SIZE;
    bool ok = false;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    if (ctx && masterLength > 0 && randoms) {
        static const char label[] = "key expansion";
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, masterLength),
            // Seeds given more than once are concatenated: the label, then the randoms.
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<char*>(label), sizeof label - 1),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
            OSSL_PARAM_construct_end(),
        };
        ok = EVP_KDF_derive(ctx, block.bytes, sizeof block.bytes, params) == 1;
    }
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    OPENSSL_cleanse(master, sizeof master);
    return ok;
}

}  // namespace

// One direction's cipher state: the key (inside the cipher context), the implicit IV and the sequence
// number of the next record.
struct TlsRecordLayer::Direction {
    EVP_CIPHER_CTX* cipher = nullptr;
    uint8_t nonce[kNonceLength] = {};  // implicit IV, then the explicit part (the sequence number)
    uint64_t sequence = 1;             // 0 went to the Finished message of the handshake
    bool exhausted = false;

    ~Direction() {
        EVP_CIPHER_CTX_free(cipher);  // wipes the key schedule
        OPENSSL_cleanse(nonce, sizeof nonce);
    }

    bool init(const uint8_t* key, const uint8_t* iv, bool encrypt) {
        cipher = EVP_CIPHER_CTX_new();
        std::memcpy(nonce, iv, kImplicitIvLength);
        return cipher && EVP_CipherInit_ex(cipher, EVP_aes_128_gcm(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1;
    }

    // The sequence number for the next record, or nothing once they are used up.
    std::optional<uint64_t> next() {
        if (exhausted) return std::nullopt;
        const uint64_t current = sequence;
        if (sequence == UINT64_MAX) {
            exhausted = true;
        } else {
            ++sequence;
        }
        return current;
    }
};

TlsRecordLayer::TlsRecordLayer() : write_(std::make_unique<Direction>()), read_(std::make_unique<Direction>()) {}

TlsRecordLayer::~TlsRecordLayer() = default;

std::unique_ptr<TlsRecordLayer> TlsRecordLayer::takeOver(ssl_st* ssl, bool server) {
    if (!ssl || SSL_version(ssl) != TLS1_2_VERSION || SSL_has_pending(ssl)) return nullptr;
    const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
    if (!suite || SSL_CIPHER_get_cipher_nid(suite) != NID_aes_128_gcm ||
        SSL_CIPHER_get_handshake_digest(suite) != EVP_sha256()) {
        return nullptr;
    }
    KeyBlock block;
    if (!deriveKeyBlock(ssl, block)) return nullptr;
    std::unique_ptr<TlsRecordLayer> layer(new TlsRecordLayer());
    if (!layer->write_->init(block.key(!server), block.iv(!server), true) ||
        !layer->read_->init(block.key(server), block.iv(server), false)) {
        return nullptr;
    }
    layer->readBuffer_.resize(kReadBufferLength);
    // Records the peer sent right behind its Finished may already sit in the read BIO's buffer.
    BIO* readBio = SSL_get_rbio(ssl);
    const size_t pending = readBio ? BIO_ctrl_pending(readBio) : 0;
    if (pending > layer->readBuffer_.size()) return nullptr;
    if (pending > 0) {
        const int got = BIO_read(readBio, layer->readBuffer_.data(), int(pending));
        if (got != int(pending)) return nullptr;
        layer->readEnd_ = pending;
    }
    return layer;
}

size_t TlsRecordLayer::seal(uint8_t type, const uint8_t* plain, size_t length, uint8_t* out) {
    if (length > kMaxPlaintext) return 0;
    const std::optional<uint64_t> sequence = write_->next();
    if (!sequence) return 0;
    const size_t recordLength = length + kOverhead;
    out[0] = type;
    out[1] = 0x03;
    out[2] = 0x03;
    putU16(out + 3, recordLength - kHeaderLength);
    // The sequence number doubles as the explicit nonce: unique per key, and the peer needs no state.
    putU64(write_->nonce + kImplicitIvLength, *sequence);
    std::memcpy(out + kHeaderLength, write_->nonce + kImplicitIvLength, kExplicitNonceLength);
    const Aad aad(*sequence, type, length);
    uint8_t* body = out + kHeaderLength + kExplicitNonceLength;
    int produced = 0;
    int finalLength = 0;
    EVP_CIPHER_CTX* c = write_->cipher;
    const bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, write_->nonce) == 1 &&
                    EVP_EncryptUpdate(c, nullptr, &produced, aad.bytes, int(sizeof aad.bytes)) == 1 &&
                    (length == 0 || EVP_EncryptUpdate(c, body, &produced, plain, int(length)) == 1) &&
                    EVP_EncryptFinal_ex(c, body + length, &finalLength) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(kTagLength), body + length) == 1;
    if (!ok) {
        write_->exhausted = true;  // a cipher that failed once is not trusted with the next record
        return 0;
    }
    return recordLength;
}

TlsRecordLayer::Space TlsRecordLayer::readSpace() {
    if (readStart_ > 0) {
        std::memmove(readBuffer_.data(), readBuffer_.data() + readStart_, readEnd_ - readStart_);
        readEnd_ -= readStart_;
        readStart_ = 0;
    }
    return Space{readBuffer_.data() + readEnd_, readBuffer_.size() - readEnd_};
}

void TlsRecordLayer::commitRead(size_t count) { readEnd_ += std::min(count, readBuffer_.size() - readEnd_); }

TlsRecordLayer::Opened TlsRecordLayer::open(uint8_t* out) {
    const auto failure = [this](TlsAlert alert) {
        readEnded_ = true;
        return Opened{Opened::failed, 0, int(alert), false};
    };
    if (readEnded_) return failure(TlsAlert::internalError);
    const size_t available = readEnd_ - readStart_;
    if (available < kHeaderLength) return Opened{};
    const uint8_t* record = readBuffer_.data() + readStart_;
    const uint8_t type = record[0];
    const size_t bodyLength = size_t(record[3]) << 8 | record[4];
    if (type != kApplicationData && type != kAlert) {
        // A handshake record now would be a renegotiation, which these connections never do.
        return failure(TlsAlert::unexpectedMessage);
    }
    if (record[1] != 0x03 || record[2] != 0x03) return failure(TlsAlert::decodeError);
    if (bodyLength > kMaxCiphertext) return failure(TlsAlert::recordOverflow);
    if (bodyLength < kExplicitNonceLength + kTagLength) return failure(TlsAlert::badRecordMac);
    if (available < kHeaderLength + bodyLength) return Opened{};
    const size_t plainLength = bodyLength - kExplicitNonceLength - kTagLength;
    if (plainLength > kMaxPlaintext) return failure(TlsAlert::recordOverflow);
    const std::optional<uint64_t> sequence = read_->next();
    if (!sequence) return failure(TlsAlert::internalError);

    // An alert is opened into a scratch buffer: it is never part of the delivered bytes.
    uint8_t alertBytes[2];
    if (type == kAlert && plainLength != 2) return failure(TlsAlert::decodeError);
    uint8_t* target = type == kAlert ? alertBytes : out;

    const uint8_t* body = record + kHeaderLength;
    std::memcpy(read_->nonce + kImplicitIvLength, body, kExplicitNonceLength);
    const Aad aad(*sequence, type, plainLength);
    const uint8_t* ciphertext = body + kExplicitNonceLength;
    int produced = 0;
    int finalLength = 0;
    EVP_CIPHER_CTX* c = read_->cipher;
    const bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, read_->nonce) == 1 &&
                    EVP_DecryptUpdate(c, nullptr, &produced, aad.bytes, int(sizeof aad.bytes)) == 1 &&
                    (plainLength == 0 || EVP_DecryptUpdate(c, target, &produced, ciphertext, int(plainLength)) == 1) &&
                    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTagLength),
                                        const_cast<uint8_t*>(ciphertext + plainLength)) == 1 &&
                    EVP_DecryptFinal_ex(c, target + plainLength, &finalLength) == 1;
    if (!ok) return failure(TlsAlert::badRecordMac);
    readStart_ += kHeaderLength + bodyLength;
    if (readStart_ == readEnd_) readStart_ = readEnd_ = 0;

    if (type == kAlert) {
        const int description = alertBytes[1];
        readEnded_ = true;
        if (description == kAlertCloseNotify) return Opened{Opened::closeNotify, 0, 0, true};
        return Opened{Opened::failed, 0, description, true};
    }
    return Opened{Opened::data, plainLength, 0, false};
}
