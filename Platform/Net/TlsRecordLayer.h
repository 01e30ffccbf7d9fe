#pragma once
// The TLS 1.2 record layer for AES-128-GCM (RFC 5246 records, RFC 5288 nonces), used once OpenSSL has
// finished the handshake: application data is sealed straight from the message into the socket's
// write buffer and opened straight from the socket's read buffer into the bytes a receive delivers,
// with no record buffers in between. OpenSSL still runs the handshake; this takes over its keys,
// sequence numbers and any bytes it had already read past the Finished message.
//
// Owned by one TlsConnection and used only on that connection's strand (not thread-safe). Holds the
// traffic keys: they are wiped when it is destroyed.

#include "Platform/Core/Bytes.h"
#include "Platform/Net/NetError.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

struct ssl_st;
struct evp_cipher_ctx_st;

class TlsRecordLayer {
public:
    static constexpr uint8_t kAlert = 21;
    static constexpr uint8_t kHandshake = 22;
    static constexpr uint8_t kApplicationData = 23;
    static constexpr size_t kHeaderLength = 5;
    static constexpr size_t kExplicitNonceLength = 8;
    static constexpr size_t kTagLength = 16;
    static constexpr size_t kMaxPlaintext = 16 * 1024;
    // Header, explicit nonce and tag: what a record adds to its plaintext.
    static constexpr size_t kOverhead = kHeaderLength + kExplicitNonceLength + kTagLength;
    static constexpr size_t kMaxRecord = kMaxPlaintext + kOverhead;
    // The longest record body a peer may send (RFC 5246: plaintext + 2048).
    static constexpr size_t kMaxCiphertext = kMaxPlaintext + 2048;
    // The alert that ends a stream normally; the faults this layer finds are TlsAlert values.
    static constexpr int kAlertCloseNotify = 0;

    // Takes over a connection whose handshake (TLS 1.2, an AES-128-GCM suite) `ssl` has just completed:
    // derives the traffic keys from its master secret and randoms and moves the bytes its read BIO
    // already holds into this layer's read buffer. Null when the session is not one this layer can
    // carry or OpenSSL still holds unread records. `ssl` is not used afterwards.
    static std::unique_ptr<TlsRecordLayer> takeOver(ssl_st* ssl, bool server);

    ~TlsRecordLayer();
    TlsRecordLayer(const TlsRecordLayer&) = delete;
    TlsRecordLayer& operator=(const TlsRecordLayer&) = delete;

    // ---- sending ----
    // Seals `length` (at most kMaxPlaintext) bytes of `plain` as one record of `type` into `out`, which
    // has room for length + kOverhead bytes. Returns the record's length, or 0 when this direction's
    // sequence numbers are used up (the connection must end; they never wrap).
    [[nodiscard]] size_t seal(uint8_t type, const uint8_t* plain, size_t length, uint8_t* out);

    // ---- receiving ----
    // Where to read encrypted bytes to and how many fit (the unread part of a record is moved to the
    // front first). Never empty while open() asks for more: the buffer holds many whole records.
    struct Space {
        uint8_t* data;
        size_t room;
    };
    Space readSpace();
    void commitRead(size_t count);
    // Encrypted bytes read and not yet opened.
    size_t buffered() const { return readEnd_ - readStart_; }

    struct Opened {
        enum Kind {
            incomplete,   // the next record has not fully arrived: read more
            data,         // `length` bytes were written to `out` (possibly none)
            closeNotify,  // the peer ended the stream
            failed,       // `alert` ends the connection
        };
        Kind kind = incomplete;
        size_t length = 0;
        int alert = 0;
        bool peerAlert = false;  // the peer sent `alert`; otherwise we found the fault and should say so
    };
    // Opens the next buffered record into `out` (room for kMaxPlaintext bytes). Nothing is written to
    // `out` that counts unless the result is `data`: a record whose tag does not match is never
    // delivered. After closeNotify or failed, nothing more is opened.
    [[nodiscard]] Opened open(uint8_t* out);

private:
    struct Direction;
    TlsRecordLayer();

    std::unique_ptr<Direction> write_;
    std::unique_ptr<Direction> read_;
    Bytes readBuffer_;
    size_t readStart_ = 0;
    size_t readEnd_ = 0;
    bool readEnded_ = false;
};
