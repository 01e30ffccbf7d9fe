#include "CorvexKit/Pairing.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Fake/FakeConnection.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

namespace {

std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(Pairing, CodesAreAlwaysSixDigits) {
    struct Case { uint32_t value; const char* text; };
    const Case cases[] = {{0, "000000"}, {7, "000007"}, {4321, "004321"}, {999999, "999999"}};
    for (const Case& c : cases) EXPECT_EQ(Pairing::formatCode(c.value), c.text);

    for (int i = 0; i < 500; ++i) {
        const std::optional<std::string> code = Pairing::makeCode();
        ASSERT_TRUE(code);
        ASSERT_EQ(code->size(), 6u) << *code;
        for (char ch : *code) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(ch))) << *code;
    }
}

// Pinned values: a change of label or derivation would silently split hosts from viewers.
TEST(Pairing, PreSharedKeyKnownAnswers) {
    struct Case { const char* code; const char* key; };
    const Case cases[] = {
        {"123456", "063cb6fedc54c231ef83e2c36ba834767908c58fadd72582388dc21e1a32e0ef"},
        {"012345", "07ac0b00266f5d2aee391f210dbfccb27fc5297095b8606b9d456e090ac864bc"},
        {"12345", "f6e3486a32bc4b7228855b5ef222295a67cca1598604a61ba0924cdb68ea813f"},
        {"000000", "7d627ebd4c394c34732a321917a57a333051dda652e1cdc785964ced7aa0ecd7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const Pairing::PskMaterial m = Pairing::pskMaterial(c.code);
        EXPECT_EQ(hex(m.key), c.key);
        EXPECT_EQ(stringOf(m.identity), "corvex");
        EXPECT_EQ(m.key, Pairing::pskMaterial(c.code).key);
    }
    EXPECT_NE(Pairing::pskMaterial("012345").key, Pairing::pskMaterial("12345").key);
    // No trimming: a stray blank is a different code.
    EXPECT_NE(Pairing::pskMaterial("123456 ").key, Pairing::pskMaterial("123456").key);
}

TEST(Pairing, RoleChangesOnlyKeepAliveNumbers) {
    const Pairing::TcpParameters host = Pairing::parameters("654321", true);
    const Pairing::TcpParameters viewer = Pairing::parameters("654321", false);

    EXPECT_EQ(host.tls.psk.key, viewer.tls.psk.key);
    for (const Pairing::TcpParameters* p : {&host, &viewer}) {
        EXPECT_EQ(p->tls.minVersion, 0x0303);
        EXPECT_EQ(p->tls.maxVersion, 0x0303);
        EXPECT_EQ(p->tls.cipherSuite, 0x00A8);
        EXPECT_TRUE(p->noDelay);
        EXPECT_TRUE(p->keepAlive);
        EXPECT_FALSE(p->includePeerToPeer);
        EXPECT_EQ(p->serviceClass, Pairing::ServiceClass::interactiveVideo);
    }
    EXPECT_EQ((std::array{host.keepAliveIdleSeconds, host.keepAliveIntervalSeconds, host.keepAliveCount,
                          host.connectionDropTimeSeconds}),
              (std::array{6, 4, 5, 25}));
    EXPECT_EQ((std::array{viewer.keepAliveIdleSeconds, viewer.keepAliveIntervalSeconds,
                          viewer.keepAliveCount, viewer.connectionDropTimeSeconds}),
              (std::array{2, 2, 3, 8}));

    const Pairing::QuicParameters quic = Pairing::quicParameters("654321");
    EXPECT_EQ(quic.psk.key, host.tls.psk.key);
    EXPECT_EQ(quic.alpn, "orvane-m1");
    EXPECT_EQ(quic.idleTimeoutMs, 8000u);
    EXPECT_EQ(quic.cipherSuite, 0x1301);
    EXPECT_EQ(quic.keepAliveIntervalSeconds, 2.0);
    const QuicListenerParameters quicNet = Pairing::quicListenerParameters("654321");
    EXPECT_EQ(quicNet.presharedKey, host.tls.psk.key);
    EXPECT_EQ(quicNet.pskIdentity, "corvex");
    EXPECT_EQ(quicNet.alpn, "orvane-m1");
    EXPECT_EQ(quicNet.idleTimeoutMilliseconds, 8000u);
    const ConnectionParameters net = Pairing::connectionParameters("654321", false);
    EXPECT_EQ(net.presharedKey, viewer.tls.psk.key);
    EXPECT_EQ(net.pskIdentity, "corvex");
    EXPECT_EQ(net.tcp.dropTimeSeconds, 8);
    EXPECT_EQ(net.tcp.keepAliveCount, 3);
    EXPECT_TRUE(net.tcp.interactiveVideo);
    // The cipher suites and identity do not depend on the code.
    EXPECT_EQ(Pairing::tlsOptions("000001").cipherSuite, host.tls.cipherSuite);
    EXPECT_EQ(Pairing::tlsOptions("000001").psk.identity, host.tls.psk.identity);
}

// Both ends of a pair derive the same key from their own side of the ECDH secret; it depends on
// no code, and another viewer or host gets another key.
TEST(Pairing, PairedKeyIsTheSameOnBothSidesAndNoCodesKey) {
    const auto viewer = *Crypto::P256PrivateKey::generate();
    const auto host = *Crypto::P256PrivateKey::generate();
    const auto other = *Crypto::P256PrivateKey::generate();
    const auto atViewer = Pairing::pairedPskMaterial(*viewer.sharedSecret(host.publicKeyRaw()), "VIEWER-1");
    const auto atHost = Pairing::pairedPskMaterial(*host.sharedSecret(viewer.publicKeyRaw()), "VIEWER-1");
    ASSERT_TRUE(atViewer && atHost);
    EXPECT_EQ(atViewer->key, atHost->key);
    EXPECT_EQ(atViewer->key.size(), 32u);
    EXPECT_EQ(stringOf(atViewer->identity), "orvane-paired-1:VIEWER-1");
    EXPECT_NE(atViewer->key, Pairing::pskMaterial("123456").key);
    EXPECT_NE(atViewer->key, Pairing::pairedPskMaterial(*other.sharedSecret(host.publicKeyRaw()), "VIEWER-1")->key);
    // The identity is bound into the key: the same secret under another name is another key.
    EXPECT_NE(atViewer->key, Pairing::pairedPskMaterial(*viewer.sharedSecret(host.publicKeyRaw()), "VIEWER-2")->key);

    const ConnectionParameters net = Pairing::connectionParameters(*atViewer, false);
    EXPECT_EQ(net.pskIdentity, "orvane-paired-1:VIEWER-1");
    EXPECT_EQ(net.presharedKey, atViewer->key);
    EXPECT_EQ(net.tcp, Pairing::connectionParameters("123456", false).tcp);
}

TEST(Pairing, OnlyAPairedIdentityNamesAViewer) {
    const std::string longest(64, 'A');
    struct Case { std::string identity; std::optional<std::string> viewer; };
    const Case cases[] = {
        {"orvane-paired-1:VIEWER-1", "VIEWER-1"},
        {"orvane-paired-1:" + longest, longest},
        {"orvane-paired-1:" + longest + "A", std::nullopt},
        {"orvane-paired-1:", std::nullopt},
        {"corvex", std::nullopt},
        {"orvane-paired-2:VIEWER-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Pairing::pairedViewer(c.identity), c.viewer) << c.identity;
    const Bytes secret(32, 7);
    EXPECT_FALSE(Pairing::pairedPskMaterial(secret, ""));
    EXPECT_FALSE(Pairing::pairedPskMaterial(secret, longest + "A"));
}

TEST(Pairing, QuicKeepAliveAppliesOnlyToAQuicConnection) {
    auto tcp = FakeConnection::makePair().server;
    EXPECT_FALSE(Pairing::applyQUICKeepalive(tcp));
    EXPECT_FALSE(tcp->quicKeepAlive());
    auto quic = FakeConnection::makePair().server;
    quic->setCarriesQuic(true);
    EXPECT_TRUE(Pairing::applyQUICKeepalive(quic));
    EXPECT_EQ(quic->quicKeepAlive(), std::optional<double>(2.0));
    EXPECT_FALSE(Pairing::applyQUICKeepalive(nullptr));
}

}  // namespace
