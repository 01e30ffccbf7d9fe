#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexAgent/Common/SystemInfo.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexKit/DeviceAuth.h"
#include "Platform/Core/CredentialStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

namespace {

// Points the data folder and the credential store at a fresh temporary folder per test.
class TrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvane-trust-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/credentials").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    static Bytes freshPublicKey() { return Crypto::P256PrivateKey::generate()->publicKeyRaw(); }
    std::string recordPath(const std::string& key) const { return root_ + "/Corvex/" + AgentKeychain::fileName(key); }

    std::string root_;
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(AgentKeychainNames, PercentEncodesEverythingButAsciiLettersAndDigits) {
    struct Case {
        const char* key;
        const char* file;
    } cases[] = {
        {"macDeviceID", "macDeviceID"},
        {"trust:AB-12", "trust%3AAB%2D12"},
        {"trust:../../etc", "trust%3A%2E%2E%2F%2E%2E%2Fetc"},
        {"trust:a,b", "trust%3Aa%2Cb"},
        {"pairedMacs.json", "pairedMacs%2Ejson"},
        {"trustname:\xC3\xA9", "trustname%3A%C3%A9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(AgentKeychain::fileName(c.key), c.file);
    }
}

TEST_F(TrustStoreTest, RecordsArePrivateFilesInAPrivateFolder) {
    ASSERT_TRUE(AgentKeychain::set(std::string("x"), "trust:A-B"));
    EXPECT_EQ(modeOf(root_ + "/Corvex"), 0700u);
    EXPECT_EQ(modeOf(recordPath("trust:A-B")), 0600u);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/Corvex/trust%3AA%2DB"));
    ASSERT_TRUE(AgentKeychain::set(Bytes{0xff, 0xfe}, "bad"));
    EXPECT_TRUE(AgentKeychain::get("bad").has_value());
    EXPECT_FALSE(AgentKeychain::getString("bad").has_value());  // not UTF-8 counts as missing
}

TEST_F(TrustStoreTest, DeviceIdentifierIsCreatedOnceAsUpperCaseUuid) {
    const std::string id = TrustStore::deviceID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_EQ(TrustStore::deviceID(), id);
    ASSERT_TRUE(AgentKeychain::set(std::string(), "macDeviceID"));  // an empty record counts as missing
    EXPECT_NE(TrustStore::deviceID(), id);
}

TEST_F(TrustStoreTest, PrivateKeyPersistsAndALegacyRecordIsAdoptedOnce) {
    auto legacy = Crypto::P256PrivateKey::generate();
    ASSERT_TRUE(AgentKeychain::set(legacy->rawRepresentation(), "macPrivateKey"));
    const auto first = TrustStore::publicKeyData();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, legacy->publicKeyRaw());
    EXPECT_FALSE(AgentKeychain::get("macPrivateKey").has_value());
    EXPECT_EQ(TrustStore::publicKeyData(), first);
    EXPECT_EQ(modeOf(CredentialStore::folder()), 0700u);
}

TEST_F(TrustStoreTest, EnrollmentOutcomes) {
    const Bytes stored = freshPublicKey();
    const Bytes other = freshPublicKey();
    EXPECT_EQ(TrustStore::enrollment(stored, stored), TrustStore::Enrollment::alreadyTrusted);
    EXPECT_EQ(TrustStore::enrollment(other, stored), TrustStore::Enrollment::needsApproval);
    EXPECT_EQ(TrustStore::enrollment(other, std::nullopt), TrustStore::Enrollment::needsApproval);
    EXPECT_EQ(TrustStore::enrollment(Bytes(other.begin(), other.end() - 1), stored), TrustStore::Enrollment::invalidKey);
    EXPECT_EQ(TrustStore::enrollment(Bytes(64, 0), std::nullopt), TrustStore::Enrollment::invalidKey);
}

TEST_F(TrustStoreTest, TrustAndRevokeKeepTheListInOrder) {
    const Bytes key = freshPublicKey();
    ASSERT_TRUE(TrustStore::trust("A", "Alpha", key));
    ASSERT_TRUE(TrustStore::trust("B-1", "Beta", key));
    ASSERT_TRUE(TrustStore::trust("A", "Alpha 2", key));  // again: keeps its place, takes the new name
    auto devices = TrustStore::trustedDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, "A");
    EXPECT_EQ(devices[0].name, "Alpha 2");
    EXPECT_EQ(devices[1].id, "B-1");
    EXPECT_EQ(AgentKeychain::getString("trustedIDs"), "A,B-1");
    EXPECT_TRUE(std::regex_match(*AgentKeychain::getString("trustsince:A"),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));

    TrustStore::revoke("not-listed");
    EXPECT_EQ(AgentKeychain::getString("trustedIDs"), "A,B-1");
    TrustStore::revoke("A");
    EXPECT_EQ(AgentKeychain::getString("trustedIDs"), "B-1");
    EXPECT_FALSE(AgentKeychain::get("trust:A").has_value());
    EXPECT_FALSE(AgentKeychain::get("trustname:A").has_value());
    EXPECT_FALSE(AgentKeychain::get("trustsince:A").has_value());
}

TEST_F(TrustStoreTest, ListingToleratesOddRecords) {
    ASSERT_TRUE(AgentKeychain::set(std::string(",X,,Y,"), "trustedIDs"));
    ASSERT_TRUE(AgentKeychain::set(std::string("yesterday"), "trustsince:Y"));
    const auto devices = TrustStore::trustedDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (TrustStore::TrustedDevice{"X", "X", TrustStore::distantPast}));
    EXPECT_EQ(devices[1].since, TrustStore::distantPast);
}

TEST_F(TrustStoreTest, UnacceptableIdentifiersAreNeverTrusted) {
    const Bytes key = freshPublicKey();
    for (const std::string& id : {std::string(), std::string("a,b"), std::string(65, 'x'), std::string("a\nb")}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(TrustStore::trust(id, "n", key));
    }
    EXPECT_TRUE(TrustStore::trust(std::string(64, 'x'), "n", key));
    EXPECT_TRUE(TrustStore::trust("../../etc/passwd", "n", key));  // stays inside the folder
    EXPECT_TRUE(std::filesystem::exists(recordPath("trust:../../etc/passwd")));
}

TEST_F(TrustStoreTest, SharedSecretNeedsAValidStoredKey) {
    EXPECT_FALSE(TrustStore::sharedSecret("nobody").has_value());
    ASSERT_TRUE(AgentKeychain::set(Bytes(64, 1), "trust:broken"));
    EXPECT_FALSE(TrustStore::sharedSecret("broken").has_value());
    auto viewer = Crypto::P256PrivateKey::generate();
    ASSERT_TRUE(TrustStore::trust("V", "Viewer", viewer->publicKeyRaw()));
    const auto hostSide = TrustStore::sharedSecret("V");
    ASSERT_TRUE(hostSide.has_value());
    EXPECT_EQ(*hostSide, *viewer->sharedSecret(*TrustStore::publicKeyData()));
}

TEST(TrustDates, Iso8601RoundTrip) {
    EXPECT_EQ(TrustStore::iso8601(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(TrustStore::iso8601(1797322617), "2026-12-15T08:16:57Z");
    EXPECT_EQ(TrustStore::parseIso8601("2026-12-15T08:16:57Z"), 1797322617);
    EXPECT_EQ(TrustStore::iso8601(TrustStore::distantPast), "0001-01-01T00:00:00Z");
    EXPECT_FALSE(TrustStore::parseIso8601("2026-12-15 08:16:57Z").has_value());
    EXPECT_FALSE(TrustStore::parseIso8601("2026-13-15T08:16:57Z").has_value());
}

TEST(DeviceKindRule, FamilyWordsInOrder) {
    struct Case {
        std::optional<std::string> product, model;
        const char* kind;
    } cases[] = {
        {"Mac mini MacBook", std::nullopt, "macmini"},
        {"Mac Studio", std::nullopt, "macstudio"},
        {"MacBookPro14,1", std::nullopt, "macbook"},
        {"iMac20,1", std::nullopt, "imac"},
        {"Mac Pro (2019)", std::nullopt, "macpro"},
        {"MacPro7,1", std::nullopt, "macpro"},
        {std::nullopt, "MacBookAir", "macbook"},
        {std::nullopt, std::nullopt, "mac"},
        {"ThinkPad X1", std::nullopt, "mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(DeviceKind::detect(c.product, c.model), c.kind);
    }
}

TEST_F(TrustStoreTest, ChallengeResponseAndHostProofAgainstTheViewerSide) {
    auto viewer = Crypto::P256PrivateKey::generate();
    const Bytes nonce(32, 7), viewerNonce(32, 9);
    EXPECT_FALSE(TrustStore::verify("V", nonce, Bytes(32, 0)));
    EXPECT_FALSE(TrustStore::hostProof("V", viewerNonce, nonce).has_value());
    ASSERT_TRUE(TrustStore::trust("V", "Viewer", viewer->publicKeyRaw()));

    const auto viewerShared = viewer->sharedSecret(*TrustStore::publicKeyData());
    const auto key = DeviceAuth::deriveKey(*viewerShared);
    ASSERT_TRUE(key.has_value());
    const Bytes response = DeviceAuth::response(*key, nonce);
    EXPECT_TRUE(TrustStore::verify("V", nonce, response));
    EXPECT_FALSE(TrustStore::verify("V", Bytes(32, 8), response));
    EXPECT_FALSE(TrustStore::verify("V", nonce, Bytes(response.begin(), response.end() - 1)));

    const auto proof = TrustStore::hostProof("V", viewerNonce, nonce);
    ASSERT_TRUE(proof.has_value());
    EXPECT_TRUE(DeviceAuth::verifyHost(*viewerShared, viewerNonce, nonce, *proof));
    EXPECT_FALSE(DeviceAuth::verifyHost(*viewerShared, Bytes(32, 1), nonce, *proof));
}
