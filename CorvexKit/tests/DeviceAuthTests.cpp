#include "CorvexKit/DeviceAuth.h"

#include "Platform/Crypto/Crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

Bytes fromHex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes run(uint8_t first, size_t count) {
    Bytes out;
    for (size_t i = 0; i < count; ++i) out.push_back(uint8_t(first + i));
    return out;
}

// The primitives under the protocol, pinned with their published vectors so that a change of
// crypto library cannot silently change what goes on the wire.
TEST(DeviceAuth, PrimitiveKnownAnswers) {
    // RFC 5869 test cases 1 and 3 (the second with empty salt and info, as the device key uses).
    const Bytes ikm(22, 0x0b);
    EXPECT_EQ(Crypto::hkdfSha256(ikm, run(0x00, 13), run(0xf0, 10), 42),
              fromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
    EXPECT_EQ(Crypto::hkdfSha256(ikm, Bytes{}, Bytes{}, 42),
              fromHex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
    // RFC 4231 test case 2.
    const Crypto::Digest mac = Crypto::hmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"));
    EXPECT_EQ(Bytes(mac.begin(), mac.end()),
              fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

// Our labels pinned end to end: key, response and host proof for fixed inputs.
TEST(DeviceAuth, ProtocolKnownAnswers) {
    const Bytes shared = run(0x01, 32);
    const Bytes hostNonce = run(0xa0, 32);
    const Bytes viewerNonce = run(0x40, 32);

    const std::optional<Bytes> key = DeviceAuth::deriveKey(shared);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, fromHex("ddff7d1875f7d2f1b6bb451473d3d265a903643d3bb23cfa0d147810e43b0eea"));
    EXPECT_EQ(DeviceAuth::response(*key, hostNonce),
              fromHex("6c2234e955898164d60cc4b9a9dbada091799bdea694c433e685c088b9bb267d"));
    EXPECT_EQ(DeviceAuth::hostProof(shared, viewerNonce, hostNonce),
              fromHex("79b8331b8775913d892cc4cd262869982782eae2b8a5478c23c45c8869e71802"));
    EXPECT_EQ(DeviceAuth::hkdfInfo().size(), 24u);
}

TEST(DeviceAuth, NoncesAreFreshAndFullLength) {
    const std::optional<Bytes> a = DeviceAuth::makeNonce();
    const std::optional<Bytes> b = DeviceAuth::makeNonce();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
}

// One full authentication with a key pair generated on each side, then every tampering the host
// and the viewer must catch.
TEST(DeviceAuth, BothSidesAgreeAndTamperingFails) {
    const auto host = Crypto::P256PrivateKey::generate();
    const auto viewer = Crypto::P256PrivateKey::generate();
    ASSERT_TRUE(host && viewer);

    const std::optional<Bytes> hostShared = host->sharedSecret(viewer->publicKeyRaw());
    const std::optional<Bytes> viewerShared = viewer->sharedSecret(host->publicKeyRaw());
    ASSERT_TRUE(hostShared && viewerShared);
    ASSERT_EQ(*hostShared, *viewerShared);

    const Bytes viewerNonce = *DeviceAuth::makeNonce();
    const Bytes hostNonce = *DeviceAuth::makeNonce();

    // Host: proof for the viewer's nonce. Viewer: checks it, answers the challenge.
    const Bytes proof = *DeviceAuth::hostProof(*hostShared, viewerNonce, hostNonce);
    EXPECT_TRUE(DeviceAuth::verifyHost(*viewerShared, viewerNonce, hostNonce, proof));
    const Bytes viewerKey = *DeviceAuth::deriveKey(*viewerShared);
    const Bytes answer = DeviceAuth::response(viewerKey, hostNonce);
    // Host: derives the same key from its side and checks the answer.
    const Bytes hostKey = *DeviceAuth::deriveKey(*hostShared);
    EXPECT_EQ(hostKey, viewerKey);
    EXPECT_TRUE(DeviceAuth::verify(hostKey, hostNonce, answer));

    Bytes otherNonce = hostNonce;
    otherNonce[31] ^= 1;
    Bytes shortAnswer(answer.begin(), answer.end() - 1);
    Bytes flippedAnswer = answer;
    flippedAnswer[0] ^= 0x80;
    EXPECT_FALSE(DeviceAuth::verify(hostKey, otherNonce, answer));
    EXPECT_FALSE(DeviceAuth::verify(hostKey, hostNonce, shortAnswer));
    EXPECT_FALSE(DeviceAuth::verify(hostKey, hostNonce, flippedAnswer));
    EXPECT_FALSE(DeviceAuth::verify(Bytes{}, hostNonce, DeviceAuth::response(Bytes{}, hostNonce)));

    // A proof for another viewer nonce fails even with the same host nonce.
    Bytes otherViewerNonce = viewerNonce;
    otherViewerNonce[0] ^= 1;
    EXPECT_FALSE(DeviceAuth::verifyHost(*viewerShared, otherViewerNonce, hostNonce, proof));
    EXPECT_FALSE(DeviceAuth::verifyHost(*viewerShared, viewerNonce, otherNonce, proof));
    EXPECT_FALSE(DeviceAuth::verifyHost(*viewerShared, viewerNonce, hostNonce, Bytes(proof.begin(), proof.end() - 1)));

    // A third party's key gives another secret: neither check passes.
    const auto intruder = Crypto::P256PrivateKey::generate();
    ASSERT_TRUE(intruder);
    const Bytes intruderShared = *intruder->sharedSecret(host->publicKeyRaw());
    EXPECT_FALSE(DeviceAuth::verify(hostKey, hostNonce, DeviceAuth::response(*DeviceAuth::deriveKey(intruderShared), hostNonce)));
    EXPECT_FALSE(DeviceAuth::verifyHost(intruderShared, viewerNonce, hostNonce, proof));

    // Keys travel raw (64 bytes); the 65-byte form with its format byte is not a key.
    Bytes prefixed{0x04};
    const Bytes raw = viewer->publicKeyRaw();
    prefixed.insert(prefixed.end(), raw.begin(), raw.end());
    EXPECT_TRUE(Crypto::isValidP256PublicKey(raw));
    EXPECT_FALSE(Crypto::isValidP256PublicKey(prefixed));
    EXPECT_FALSE(host->sharedSecret(prefixed));
}

}  // namespace
