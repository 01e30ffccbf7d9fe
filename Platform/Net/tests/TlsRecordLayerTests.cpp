// Our TLS record layer against OpenSSL's own, after a real handshake over memory BIOs: each side
// must read what the other writes, and nothing forged, replayed or reordered may come out as data.

#include "Platform/Net/TlsRecordLayer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

const Bytes& testKey() {
    static const Bytes key(32, 0x6b);
    return key;
}

unsigned int clientPsk(SSL*, const char*, char* identity, unsigned int, unsigned char* psk, unsigned int) {
    std::strcpy(identity, "corvex");
    std::memcpy(psk, testKey().data(), testKey().size());
    return unsigned(testKey().size());
}

unsigned int serverPsk(SSL*, const char*, unsigned char* psk, unsigned int) {
    std::memcpy(psk, testKey().data(), testKey().size());
    return unsigned(testKey().size());
}

struct SslFree { void operator()(SSL* s) const { SSL_free(s); } };
struct CtxFree { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };

// One end of a TLS 1.2 PSK connection whose records travel through memory BIOs.
struct End {
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    std::unique_ptr<SSL, SslFree> ssl;
    BIO* in = nullptr;   // what the peer sent, for this end to read
    BIO* out = nullptr;  // what this end wrote, for the test to carry

    explicit End(bool server) {
        ctx.reset(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
        SSL_CTX_set_security_level(ctx.get(), 1);
        SSL_CTX_set_cipher_list(ctx.get(), "PSK-AES128-GCM-SHA256");
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
        if (server) {
            SSL_CTX_set_psk_server_callback(ctx.get(), serverPsk);
        } else {
            SSL_CTX_set_psk_client_callback(ctx.get(), clientPsk);
        }
        ssl.reset(SSL_new(ctx.get()));
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl.get(), in, out);
        if (server) {
            SSL_set_accept_state(ssl.get());
        } else {
            SSL_set_connect_state(ssl.get());
        }
    }

    Bytes takeWritten() {
        Bytes bytes(size_t(BIO_ctrl_pending(out)));
        if (!bytes.empty()) BIO_read(out, bytes.data(), int(bytes.size()));
        return bytes;
    }
    void give(const Bytes& bytes) {
        if (!bytes.empty()) BIO_write(in, bytes.data(), int(bytes.size()));
    }
    void write(const Bytes& plain) {
        size_t written = 0;
        ASSERT_EQ(SSL_write_ex(ssl.get(), plain.data(), plain.size(), &written), 1);
    }
    // Everything readable now, and the SSL_get_error that stopped the reading.
    std::pair<Bytes, int> readAll() {
        Bytes got;
        uint8_t chunk[4096];
        for (;;) {
            size_t n = 0;
            const int ret = SSL_read_ex(ssl.get(), chunk, sizeof chunk, &n);
            if (ret != 1) {
                const int error = SSL_get_error(ssl.get(), ret);
                ERR_clear_error();
                return {got, error};
            }
            got.insert(got.end(), chunk, chunk + n);
        }
    }
};

// A finished handshake between a plain OpenSSL peer and the end we take over (`ours`). The peer
// writes `early` as soon as its own handshake is done, so when ours is the client those records sit
// behind the server's Finished in the same delivery and must survive the take-over.
struct Connected {
    End client{false};
    End server{true};
    bool oursIsServer;
    std::unique_ptr<TlsRecordLayer> ours;
    Bytes earlyRecords;  // when ours is the server: the peer's early records, not yet delivered

    Connected(bool oursServer, const Bytes& early) : oursIsServer(oursServer) {
        End& mine = oursServer ? server : client;
        End& peer = oursServer ? client : server;
        bool peerWrote = false;
        for (int round = 0; round < 10 && !ours; ++round) {
            for (End* e : {&client, &server}) {
                if (e == &mine && SSL_is_init_finished(mine.ssl.get())) continue;
                (void)SSL_do_handshake(e->ssl.get());
                ERR_clear_error();
                if (e == &peer && SSL_is_init_finished(peer.ssl.get()) && !peerWrote) {
                    if (!early.empty()) peer.write(early);
                    peerWrote = true;
                }
                if (e == &mine && SSL_is_init_finished(mine.ssl.get())) {
                    ours = TlsRecordLayer::takeOver(mine.ssl.get(), oursServer);
                }
                End& other = e == &client ? server : client;
                other.give(e->takeWritten());
            }
        }
        // Ours (the server) finished first: the peer finishes on our Finished, and its early
        // records are kept for the test to feed.
        if (oursServer) {
            while (!SSL_is_init_finished(peer.ssl.get())) {
                (void)SSL_do_handshake(peer.ssl.get());
                ERR_clear_error();
                if (SSL_is_init_finished(peer.ssl.get()) && !early.empty()) peer.write(early);
                if (BIO_ctrl_pending(peer.out) == 0 && !SSL_is_init_finished(peer.ssl.get())) break;
            }
            earlyRecords = peer.takeWritten();
        }
    }

    End& peer() { return oursIsServer ? client : server; }
};

struct Fed {
    Bytes data;
    TlsRecordLayer::Opened last;  // the result that ended the feeding
    int records = 0;
};

// Feeds `wire` to the layer `piece` bytes at a time (0: all at once), opening every record that is
// complete after each piece, as the connection does after each read().
Fed feed(TlsRecordLayer& layer, const Bytes& wire, size_t piece = 0, Fed fed = {}) {
    size_t offset = 0;
    do {
        const size_t count = std::min(piece == 0 ? wire.size() : piece, wire.size() - offset);
        const TlsRecordLayer::Space space = layer.readSpace();
        const size_t taken = std::min(count, space.room);
        std::memcpy(space.data, wire.data() + offset, taken);
        layer.commitRead(taken);
        offset += taken;
        for (;;) {
            Bytes out(TlsRecordLayer::kMaxPlaintext, 0xee);
            fed.last = layer.open(out.data());
            if (fed.last.kind != TlsRecordLayer::Opened::data) break;
            fed.data.insert(fed.data.end(), out.begin(), out.begin() + long(fed.last.length));
            ++fed.records;
        }
        if (fed.last.kind != TlsRecordLayer::Opened::incomplete) break;
    } while (offset < wire.size());
    return fed;
}

Bytes pattern(size_t length, uint8_t seed) {
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = uint8_t(i * 131 + seed + (i >> 9));
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes sealAll(TlsRecordLayer& layer, uint8_t type, const Bytes& plain) {
    Bytes wire;
    size_t offset = 0;
    do {
        const size_t chunk = std::min(TlsRecordLayer::kMaxPlaintext, plain.size() - offset);
        Bytes record(chunk + TlsRecordLayer::kOverhead);
        const size_t length = layer.seal(type, plain.data() + offset, chunk, record.data());
        EXPECT_EQ(length, record.size());
        wire.insert(wire.end(), record.begin(), record.end());
        offset += chunk;
    } while (offset < plain.size());
    return wire;
}

}  // namespace

TEST(TlsRecordLayer, InteroperatesWithOpenSslBothWaysInEitherRole) {
    const Bytes early = bytesOf("sent right behind the Finished");
    const Bytes fromPeer = concat({pattern(1, 1), pattern(16384, 2), pattern(16385, 3), pattern(100000, 4)});
    const Bytes fromUs = concat({pattern(3, 5), pattern(16384, 6), pattern(70001, 7)});
    struct Case { const char* name; bool oursServer; size_t piece; };
    const Case cases[] = {
        {"client, all records in one read", false, 0},
        {"client, records split across reads", false, 7},
        {"client, one byte per read", false, 1},
        {"server, all records in one read", true, 0},
        {"server, reads of 4 KiB", true, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected link(c.oursServer, early);
        ASSERT_TRUE(link.ours);
        End& peer = link.peer();

        peer.write(bytesOf("a"));
        peer.write(fromPeer);
        const Fed fed = feed(*link.ours, concat({link.earlyRecords, peer.takeWritten()}), c.piece);
        EXPECT_EQ(fed.last.kind, TlsRecordLayer::Opened::incomplete);
        EXPECT_EQ(fed.data, concat({early, bytesOf("a"), fromPeer}));
        EXPECT_EQ(fed.records, int(2 + (fromPeer.size() + 16383) / 16384));  // many records per read

        // An empty record among ours is legal and delivers nothing.
        Bytes empty(TlsRecordLayer::kOverhead);
        ASSERT_EQ(link.ours->seal(TlsRecordLayer::kApplicationData, nullptr, 0, empty.data()), empty.size());
        const Bytes ourWire = sealAll(*link.ours, TlsRecordLayer::kApplicationData, fromUs);
        peer.give(concat({empty, ourWire}));
        const auto [got, stop] = peer.readAll();
        EXPECT_EQ(got, fromUs);
        EXPECT_EQ(stop, SSL_ERROR_WANT_READ);

        // close_notify both ways.
        const uint8_t closeNotify[2] = {1, 0};
        Bytes alert(2 + TlsRecordLayer::kOverhead);
        ASSERT_EQ(link.ours->seal(TlsRecordLayer::kAlert, closeNotify, 2, alert.data()), alert.size());
        peer.give(alert);
        EXPECT_EQ(peer.readAll().second, SSL_ERROR_ZERO_RETURN);
        ASSERT_EQ(SSL_shutdown(peer.ssl.get()), 1);  // ours came first, so this completes the shutdown
        const Fed closed = feed(*link.ours, peer.takeWritten(), c.piece);
        EXPECT_TRUE(closed.data.empty());
        EXPECT_EQ(closed.last.kind, TlsRecordLayer::Opened::closeNotify);
    }
}

// Three records from the peer ("one", "two", "three"), changed on the way. Whatever the change, only
// the records before it are delivered, and the change ends the stream with the right alert.
TEST(TlsRecordLayer, ForgedReplayedReorderedOrCutRecordsAreNeverDelivered) {
    using Opened = TlsRecordLayer::Opened;
    constexpr size_t kRecord = TlsRecordLayer::kOverhead;  // + the plaintext's length
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes& r1, const Bytes& r2, const Bytes& r3)> wire;
        std::string delivered;
        Opened::Kind end;
        int alert;
    };
    const auto flip = [](Bytes b, size_t at) {
        b[at] ^= 0x10;
        return b;
    };
    const Case cases[] = {
        {"untouched (control)", [](auto& a, auto& b, auto& c) { return concat({a, b, c}); }, "onetwothree", Opened::incomplete, 0},
        {"a ciphertext bit", [&](auto& a, auto& b, auto& c) { return concat({a, flip(b, 14), c}); }, "one", Opened::failed, 20},
        {"an explicit nonce bit", [&](auto& a, auto& b, auto& c) { return concat({a, flip(b, 6), c}); }, "one", Opened::failed, 20},
        {"a tag bit", [&](auto& a, auto& b, auto& c) { return concat({a, flip(b, b.size() - 1), c}); }, "one", Opened::failed, 20},
        {"the record type (alert)", [&](auto& a, auto& b, auto& c) {
             Bytes t = b;
             t[0] = TlsRecordLayer::kAlert;
             return concat({a, t, c});
         }, "one", Opened::failed, 50},
        {"a replayed record", [](auto& a, auto& b, auto&) { return concat({a, a, b}); }, "one", Opened::failed, 20},
        {"reordered records", [](auto& a, auto& b, auto& c) { return concat({a, c, b}); }, "one", Opened::failed, 20},
        {"a dropped record", [](auto& a, auto&, auto& c) { return concat({a, c}); }, "one", Opened::failed, 20},
        {"cut inside a record", [](auto& a, auto& b, auto&) { return concat({a, Bytes(b.begin(), b.end() - 1)}); }, "one", Opened::incomplete, 0},
        {"a length beyond 2^14 + 2048", [](auto& a, auto&, auto&) {
             Bytes big(TlsRecordLayer::kHeaderLength + TlsRecordLayer::kMaxCiphertext + 1);
             big[0] = TlsRecordLayer::kApplicationData;
             big[1] = big[2] = 3;
             big[3] = uint8_t((big.size() - 5) >> 8);
             big[4] = uint8_t(big.size() - 5);
             return concat({a, big});
         }, "one", Opened::failed, 22},
        {"a handshake record", [](auto& a, auto& b, auto&) {
             Bytes t = b;
             t[0] = TlsRecordLayer::kHandshake;
             return concat({a, t});
         }, "one", Opened::failed, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected link(false, {});
        ASSERT_TRUE(link.ours);
        Bytes records[3];
        const char* words[3] = {"one", "two", "three"};
        for (int i = 0; i < 3; ++i) {
            link.peer().write(bytesOf(words[i]));
            records[i] = link.peer().takeWritten();
            ASSERT_EQ(records[i].size(), kRecord + std::strlen(words[i]));
        }
        const Fed fed = feed(*link.ours, c.wire(records[0], records[1], records[2]));
        EXPECT_EQ(stringOf(fed.data), c.delivered);
        EXPECT_EQ(fed.last.kind, c.end);
        EXPECT_EQ(fed.last.alert, c.alert);
        if (c.end == Opened::failed) {
            EXPECT_FALSE(fed.last.peerAlert);
            // Nothing opens after a failure, not even a good record.
            EXPECT_EQ(feed(*link.ours, records[2]).last.kind, Opened::failed);
        }
    }
}

TEST(TlsRecordLayer, RenegotiationAndPeerAlertsEndTheStream) {
    {
        SCOPED_TRACE("the peer asks to renegotiate");
        Connected link(false, {});
        ASSERT_TRUE(link.ours);
        ASSERT_EQ(SSL_renegotiate(link.peer().ssl.get()), 1);
        (void)SSL_do_handshake(link.peer().ssl.get());
        ERR_clear_error();
        const Fed fed = feed(*link.ours, link.peer().takeWritten());
        EXPECT_TRUE(fed.data.empty());
        EXPECT_EQ(fed.last.kind, TlsRecordLayer::Opened::failed);
        EXPECT_EQ(fed.last.alert, int(TlsAlert::unexpectedMessage));
    }
    {
        SCOPED_TRACE("a fatal alert from the peer");
        Connected link(true, {});
        ASSERT_TRUE(link.ours);
        // The peer's side of the same keys, to send an alert OpenSSL would only send in a handshake.
        auto peerLayer = TlsRecordLayer::takeOver(link.peer().ssl.get(), false);
        ASSERT_TRUE(peerLayer);
        const uint8_t fatal[2] = {2, 40};
        Bytes alert(2 + TlsRecordLayer::kOverhead);
        ASSERT_EQ(peerLayer->seal(TlsRecordLayer::kAlert, fatal, 2, alert.data()), alert.size());
        const Fed fed = feed(*link.ours, concat({link.earlyRecords, alert}));
        EXPECT_EQ(fed.last.kind, TlsRecordLayer::Opened::failed);
        EXPECT_EQ(fed.last.alert, 40);
        EXPECT_TRUE(fed.last.peerAlert);
    }
}
