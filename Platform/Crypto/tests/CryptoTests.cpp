#include "Platform/Crypto/Crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

Bytes hex(std::string_view text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes digestBytes(const Crypto::Digest& d) { return Bytes(d.begin(), d.end()); }

// P-256 generator: the public key of scalar 1.
constexpr char kGx[] = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr char kGy[] = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
constexpr char kOrder[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST(Crypto, Sha256KnownAnswers) {
    EXPECT_EQ(digestBytes(Crypto::sha256(Bytes{})), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(digestBytes(Crypto::sha256(bytesOf("abc"))),
              hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Crypto, HmacSha256Rfc4231) {
    struct Case {
        const char* name;
        Bytes key;
        Bytes data;
        const char* mac;
    } cases[] = {
        {"case 1", Bytes(20, 0x0b), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 6 key longer than block", Bytes(131, 0xaa),
         bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digestBytes(Crypto::hmacSha256(c.key, c.data)), hex(c.mac));
    }
}

TEST(Crypto, HkdfSha256Rfc5869) {
    struct Case {
        const char* name;
        Bytes ikm, salt, info;
        size_t length;
        const char* okm;
    } cases[] = {
        {"case 1", Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"case 3 empty salt and info", Bytes(22, 0x0b), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto okm = Crypto::hkdfSha256(c.ikm, c.salt, c.info, c.length);
        ASSERT_TRUE(okm);
        EXPECT_EQ(*okm, hex(c.okm));
    }
    // Empty salt is the same as 32 zero bytes.
    EXPECT_EQ(Crypto::hkdfSha256(Bytes(22, 0x0b), {}, {}, 42), Crypto::hkdfSha256(Bytes(22, 0x0b), Bytes(32, 0), {}, 42));
    EXPECT_FALSE(Crypto::hkdfSha256(Bytes(22, 0x0b), {}, {}, 0));
    EXPECT_FALSE(Crypto::hkdfSha256(Bytes(22, 0x0b), {}, {}, 255 * 32 + 1));
    EXPECT_TRUE(Crypto::hkdfSha256(Bytes(22, 0x0b), {}, {}, 255 * 32));
}

TEST(Crypto, Base64RoundTripsRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(Crypto::base64Encode(bytesOf(plain)), encoded);
        auto decoded = Crypto::base64Decode(encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(stringOf(*decoded), plain);
    }
    const Bytes all = [] { Bytes b; for (int i = 0; i < 256; ++i) b.push_back(uint8_t(i)); return b; }();
    EXPECT_EQ(Crypto::base64Decode(Crypto::base64Encode(all)), all);
}

TEST(Crypto, Base64DecodeIsStrict) {
    const std::pair<const char*, const char*> bad[] = {
        {"bad character", "Zm9v!A=="},
        {"url-safe alphabet", "-_8="},
        {"line break", "Zm9v\nYmFy"},
        {"trailing newline", "Zm9vYmFy\n"},
        {"space", "Zm9v YmFy"},
        {"missing padding", "Zg"},
        {"short padding", "Zg="},
        {"padding in the middle", "Zg==Zm9v"},
        {"padding then data", "Zm=v"},
        {"three pads", "Z==="},
        {"only padding", "===="},
        {"non-zero tail bits, one byte", "Zh=="},
        {"non-zero tail bits, two bytes", "Zm9="},
        {"length not a multiple of four", "Zm9vY"},
    };
    for (const auto& [name, text] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Crypto::base64Decode(text));
    }
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(Crypto::constantTimeEqual(bytesOf("abc"), bytesOf("abc")));
    EXPECT_TRUE(Crypto::constantTimeEqual(Bytes{}, Bytes{}));
    EXPECT_FALSE(Crypto::constantTimeEqual(bytesOf("abc"), bytesOf("abd")));
    EXPECT_FALSE(Crypto::constantTimeEqual(bytesOf("abc"), bytesOf("ab")));
}

TEST(Crypto, RandomSources) {
    auto a = Crypto::randomBytes(32), b = Crypto::randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(Crypto::randomBytes(0), Bytes{});
    EXPECT_FALSE(Crypto::randomUniform(0));
    EXPECT_EQ(Crypto::randomUniform(1), 0u);
    std::set<uint64_t> seen;
    for (int i = 0; i < 200; ++i) {
        auto v = Crypto::randomUniform(3);
        ASSERT_TRUE(v);
        ASSERT_LT(*v, 3u);
        seen.insert(*v);
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST(Crypto, P256ScalarOneGivesTheGenerator) {
    Bytes one(32, 0);
    one[31] = 1;
    auto key = Crypto::P256PrivateKey::fromRaw(one);
    ASSERT_TRUE(key);
    Bytes expected = hex(kGx);
    const Bytes gy = hex(kGy);
    expected.insert(expected.end(), gy.begin(), gy.end());
    EXPECT_EQ(key->publicKeyRaw(), expected);
    EXPECT_EQ(key->rawRepresentation(), one);
    EXPECT_TRUE(Crypto::isValidP256PublicKey(expected));
}

TEST(Crypto, P256EcdhAgreesBothWays) {
    auto host = Crypto::P256PrivateKey::generate();
    auto viewer = Crypto::P256PrivateKey::generate();
    ASSERT_TRUE(host && viewer);
    EXPECT_EQ(host->publicKeyRaw().size(), 64u);
    EXPECT_EQ(host->rawRepresentation().size(), 32u);
    auto a = host->sharedSecret(viewer->publicKeyRaw());
    auto b = viewer->sharedSecret(host->publicKeyRaw());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(*a, *b);

    // A key restored from its scalar is the same key.
    auto restored = Crypto::P256PrivateKey::fromRaw(host->rawRepresentation());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->publicKeyRaw(), host->publicKeyRaw());
    EXPECT_EQ(restored->sharedSecret(viewer->publicKeyRaw()), a);

    // Copies share the key.
    Crypto::P256PrivateKey copy = *host;
    EXPECT_EQ(copy.publicKeyRaw(), host->publicKeyRaw());
}

TEST(Crypto, P256RefusesMalformedKeys) {
    auto key = Crypto::P256PrivateKey::generate();
    ASSERT_TRUE(key);
    const Bytes good = key->publicKeyRaw();
    Bytes offCurve = good;
    offCurve[63] ^= 1;
    Bytes prefixed = good;
    prefixed.insert(prefixed.begin(), 0x04);
    const std::pair<const char*, Bytes> bad[] = {
        {"empty", Bytes{}},
        {"63 bytes", Bytes(good.begin(), good.end() - 1)},
        {"65 bytes with 0x04 prefix", prefixed},
        {"off the curve", offCurve},
        {"all zero", Bytes(64, 0)},
        {"compressed form", Bytes(33, 0x02)},
    };
    for (const auto& [name, raw] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Crypto::isValidP256PublicKey(raw));
        EXPECT_FALSE(key->sharedSecret(raw));
    }

    EXPECT_FALSE(Crypto::P256PrivateKey::fromRaw(Bytes(32, 0)));
    EXPECT_FALSE(Crypto::P256PrivateKey::fromRaw(hex(kOrder)));
    EXPECT_FALSE(Crypto::P256PrivateKey::fromRaw(Bytes(31, 1)));
}

}  // namespace

// The queues' threads run until the process ends: one still drawing random bytes and deriving keys
// while the program exits must not find OpenSSL's state freed under it.
TEST(CryptoDeathTest, AThreadStillUsingTheLibraryWhenTheProcessExitsEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<int> rounds{0};
            std::thread([&rounds] {
                for (;;) {
                    (void)Crypto::randomBytes(32);
                    (void)Crypto::hkdfSha256(Bytes(32, 1), Bytes(16, 2), Bytes(8, 3), 32);
                    rounds.fetch_add(1);
                }
            }).detach();
            while (rounds.load() < 100) {
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
