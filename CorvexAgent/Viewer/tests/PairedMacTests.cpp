#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexAgent/Viewer/PairedMacStore.h"
#include "CorvexAgent/Viewer/ViewerDialRoutes.h"
#include "CorvexAgent/Viewer/ViewerIdentity.h"
#include "Platform/Core/CredentialStore.h"
#include "Platform/Crypto/Crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

const Endpoint bonjour(const std::string& name) { return Endpoint::service(name, "_corvex._tcp", "local."); }
const Endpoint host(const std::string& h) { return Endpoint::hostPort(h, 52525); }

PairedMac record(const std::string& id, std::optional<double> at = std::nullopt) {
    return PairedMac{id, "Office", "mac", "123456", std::nullopt, at, std::nullopt};
}

// A fresh data folder and credential store per test.
class KeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvane-viewer-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/credentials").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string root_;
};

}  // namespace

TEST(ConnectTargetTest, TypedAddress) {
    const auto t = ConnectTarget::manual("  10.0.0.5 \n", " 012345");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->endpoint, host("10.0.0.5"));
    EXPECT_EQ(t->name, "10.0.0.5");
    EXPECT_EQ(t->manualHost, "10.0.0.5");
    EXPECT_EQ(t->kind, "mac");
    EXPECT_EQ(t->macDeviceID, std::nullopt);
    EXPECT_EQ(t->code, " 012345");  // the code keys TLS exactly as typed
    EXPECT_TRUE(t->alternatives.empty());
    EXPECT_EQ(ConnectTarget::manual("   ", "1"), std::nullopt);
}

TEST(ConnectTargetTest, PairedMacRoutes) {
    PairedMac m = record("ID-1");
    m.kind = "imac";
    struct Case {
        const char* name;
        std::optional<std::string> manualHost, host;
        std::optional<Endpoint> nearby;
        std::vector<Endpoint> routes;
    } cases[] = {
        {"same address once", "10.0.0.5", "10.0.0.5", std::nullopt, {host("10.0.0.5"), bonjour("Office")}},
        {"empty host skipped", std::nullopt, "", std::nullopt, {bonjour("Office")}},
        {"nearby first, no bonjour", "mac.ts.net", "192.168.1.2", bonjour("Office"),
         {bonjour("Office"), host("mac.ts.net"), host("192.168.1.2")}},
        {"bonjour last", "mac.ts.net", "192.168.1.2", std::nullopt,
         {host("mac.ts.net"), host("192.168.1.2"), bonjour("Office")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.manualHost = c.manualHost;
        m.host = c.host;
        const auto t = m.target(c.nearby, "999999");
        std::vector<Endpoint> routes{t.endpoint};
        routes.insert(routes.end(), t.alternatives.begin(), t.alternatives.end());
        EXPECT_EQ(routes, c.routes);
        EXPECT_EQ(t.macDeviceID, "ID-1");
        EXPECT_EQ(t.kind, "imac");
        EXPECT_EQ(t.code, "999999");
        EXPECT_EQ(t.manualHost, std::nullopt);
    }
}

TEST(ViewerDialRoutesTest, AdvancesOnlyOnNetworkErrorsBeforeReady) {
    ConnectTarget t;
    t.endpoint = host("a");
    t.alternatives = {host("b"), host("c")};
    ViewerDialRoutes r(t);
    EXPECT_FALSE(r.advance(NetError::tls(TlsAlert::badRecordMac), false));
    EXPECT_FALSE(r.advance(NetError::posix(PosixCode::connectionRefused), true));
    EXPECT_FALSE(r.advance(NetError::posix(PosixCode::connectionReset), false));
    EXPECT_EQ(r.current(), host("a"));
    EXPECT_TRUE(r.advance(NetError::posix(PosixCode::connectionRefused), false));
    EXPECT_EQ(r.current(), host("b"));
    EXPECT_TRUE(r.advance(NetError::dns(DnsCode::noSuchName), false));
    EXPECT_EQ(r.current(), host("c"));
    EXPECT_FALSE(r.advance(NetError::posix(PosixCode::connectionRefused), false));
    EXPECT_EQ(r.current(), host("c"));

    r.beginReconnect();  // before any authentication: from the first route
    EXPECT_EQ(r.current(), host("a"));
    r.setLastAuthenticated(host("b"));
    r.beginReconnect();
    EXPECT_EQ(r.current(), host("b"));
    EXPECT_TRUE(r.advance(NetError::posix(PosixCode::timedOut), false));
    EXPECT_EQ(r.current(), host("a"));
    EXPECT_TRUE(r.advance(NetError::posix(PosixCode::hostUnreachable), false));
    EXPECT_EQ(r.current(), host("c"));
}

TEST(PairedMacTest, KeepingAddresses) {
    PairedMac old = record("X");
    old.kind = "imac";
    old.host = "100.100.7.9";
    PairedMac fresh = record("X");
    fresh.host = "192.168.1.20";
    auto merged = fresh.keepingAddresses(old);
    EXPECT_EQ(merged.kind, "imac");  // generic word never replaces a specific one
    EXPECT_EQ(merged.host, "192.168.1.20");
    EXPECT_EQ(merged.manualHost, "100.100.7.9");

    for (const char* notTunnel : {"100.128.0.1", "192.168.1.5"}) {
        old.host = notTunnel;
        EXPECT_EQ(fresh.keepingAddresses(old).manualHost, std::nullopt) << notTunnel;
    }
    old.host = "fd7a:115c:a1e0::5";
    EXPECT_EQ(fresh.keepingAddresses(old).manualHost, "fd7a:115c:a1e0::5");

    old.manualHost = "typed.example";
    fresh.host.reset();
    fresh.kind = "macbook";
    merged = fresh.keepingAddresses(old);
    EXPECT_EQ(merged.kind, "macbook");
    EXPECT_EQ(merged.host, "fd7a:115c:a1e0::5");
    EXPECT_EQ(merged.manualHost, "typed.example");
    PairedMac other = old;
    other.id = "Y";
    EXPECT_EQ(fresh.keepingAddresses(other), fresh);
}

TEST_F(KeyStoreTest, StoreSortsSavesAndKeepsCodesOutOfTheFile) {
    {
        PairedMacStore store;
        int changes = 0;
        store.observe([&] { ++changes; });
        EXPECT_TRUE(store.upsert(record("A", 10)));
        EXPECT_TRUE(store.upsert(record("B")));
        EXPECT_TRUE(store.upsert(record("C", 20)));
        PairedMac again = record("A", 30);
        again.code = "654321";
        EXPECT_TRUE(store.upsert(again));
        ASSERT_EQ(store.macs().size(), 3u);
        EXPECT_EQ(store.macs()[0].id, "A");
        EXPECT_EQ(store.macs()[1].id, "C");
        EXPECT_EQ(store.macs()[2].id, "B");  // undated sorts last
        EXPECT_EQ(changes, 4);
    }
    const auto text = AgentKeychain::getString(PairedMacStore::recordKey);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("654321"), std::string::npos);
    EXPECT_EQ(text->find("\"code\""), std::string::npos);
    EXPECT_NE(text->find("\"lastConnectedAt\":30"), std::string::npos);

    PairedMacStore reloaded;
    ASSERT_EQ(reloaded.macs().size(), 3u);
    EXPECT_EQ(reloaded.mac("A")->code, "654321");
    EXPECT_EQ(reloaded.mac("B")->lastConnectedAt, std::nullopt);

    ASSERT_TRUE(AgentKeychain::set(Bytes(64, 7), "peerpub:A"));
    ASSERT_TRUE(ViewerIdentity::rememberHostProof("A"));
    reloaded.forget("A");
    EXPECT_EQ(reloaded.mac("A"), std::nullopt);
    EXPECT_FALSE(AgentKeychain::get("peerpub:A"));
    EXPECT_FALSE(AgentKeychain::get("hostProof:A"));
    EXPECT_FALSE(CredentialStore::get(PairedMacStore::codeItem("A")));
    reloaded.forget("nobody");  // nothing changes
    EXPECT_EQ(reloaded.macs().size(), 2u);
}

TEST_F(KeyStoreTest, OlderFilesWithCodesAndBrokenFiles) {
    ASSERT_TRUE(AgentKeychain::set(
        std::string(R"([{"id":"A","name":"N","kind":"imac","code":"111111","future":1},{"id":"B","name":"M","kind":"mac","code":"222222"}])"),
        PairedMacStore::recordKey));
    ASSERT_TRUE(CredentialStore::set(PairedMacStore::codeItem("B"), Bytes{'3', '3', '3', '3', '3', '3'}));
    {
        PairedMacStore store;
        ASSERT_EQ(store.macs().size(), 2u);
        EXPECT_EQ(store.mac("A")->code, "111111");
        EXPECT_EQ(store.mac("B")->code, "333333");  // the credential store wins
        EXPECT_FALSE(store.mac("A")->pairedKey);      // written before the paired key existed
        EXPECT_TRUE(store.upsert(*store.mac("A")));
    }
    EXPECT_EQ(AgentKeychain::getString(PairedMacStore::recordKey)->find("111111"), std::string::npos);
    EXPECT_TRUE(CredentialStore::get(PairedMacStore::codeItem("A")));

    for (const char* broken : {R"([{"id":"A","name":"N","kind":"mac"},{"id":"B","name":"M"}])",
                               R"([{"id":"A","name":"N","kind":"mac","host":5}])",
                               R"([{"id":"A","name":"N","kind":"mac","pairedKey":"yes"}])", R"({"id":"A"})", "not json"}) {
        SCOPED_TRACE(broken);
        EXPECT_EQ(PairedMacStore::decode(broken), std::nullopt);
    }
}

// Once a host took the paired key, no later write of its record takes it away: a session that
// connected with the code (a typed address, say) updates the addresses, never the key. Only
// forgetting the host ends it.
TEST_F(KeyStoreTest, ThePairedKeyMarkLastsUntilTheHostIsForgotten) {
    {
        PairedMacStore store;
        PairedMac paired = record("A", 10);
        paired.pairedKey = true;
        ASSERT_TRUE(store.upsert(paired));
        PairedMac byCode = record("A", 20);
        byCode.host = "192.168.1.30";
        ASSERT_TRUE(store.upsert(byCode));
        EXPECT_TRUE(store.mac("A")->pairedKey);
        EXPECT_EQ(store.mac("A")->host, "192.168.1.30");
    }
    EXPECT_NE(AgentKeychain::getString(PairedMacStore::recordKey)->find("\"pairedKey\":true"), std::string::npos);
    PairedMacStore reloaded;
    ASSERT_TRUE(reloaded.mac("A"));
    EXPECT_TRUE(reloaded.mac("A")->pairedKey);
    EXPECT_TRUE(reloaded.mac("A")->target(std::nullopt, "123456").pairedKey);
    reloaded.forget("A");
    ASSERT_TRUE(reloaded.upsert(record("A", 30)));
    EXPECT_FALSE(reloaded.mac("A")->pairedKey);
    EXPECT_FALSE(reloaded.mac("A")->target(std::nullopt, "123456").pairedKey);
}

TEST_F(KeyStoreTest, AFailedWriteIsReportedAndTheRecordStaysInMemory) {
    // A plain file where the credential folder should be: no code can be stored.
    std::ofstream(root_ + "/blocked") << "x";
    ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/blocked/credentials").c_str(), 1);
    PairedMacStore store;
    EXPECT_FALSE(store.upsert(record("A", 10)));
    EXPECT_EQ(store.mac("A")->code, "123456");
    PairedMac codeless = record("B", 5);
    codeless.code.clear();
    EXPECT_TRUE(PairedMacStore().upsert(codeless));  // nothing secret to store, the list is written

    ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/credentials").c_str(), 1);
    EXPECT_TRUE(store.upsert(record("A", 20)));  // the next change writes everything again
    EXPECT_EQ(PairedMacStore().mac("A")->code, "123456");
}

TEST_F(KeyStoreTest, AnUpdateWritesOnlyWhatChanged) {
    PairedMacStore store;
    ASSERT_TRUE(store.upsert(record("A", 10)));
    ASSERT_TRUE(store.upsert(record("B", 20)));

    // The credential folder becomes unusable (a full or read-only disk): an update that keeps every
    // code writes none of them, so it still succeeds and the list reaches the file.
    std::ofstream(root_ + "/blocked") << "x";
    ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/blocked/credentials").c_str(), 1);
    EXPECT_TRUE(store.upsert(record("A", 30)));
    EXPECT_NE(AgentKeychain::getString(PairedMacStore::recordKey)->find("\"lastConnectedAt\":30"), std::string::npos);
    PairedMac changed = record("B", 40);
    changed.code = "999999";
    EXPECT_FALSE(store.upsert(changed));  // a new code has to be written, and cannot be

    // The list folder is unusable too: an update that changes nothing on disk writes nothing.
    ::setenv("XDG_DATA_HOME", (root_ + "/blocked/data").c_str(), 1);
    EXPECT_FALSE(store.upsert(changed));  // the code still waits to be written
    ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/credentials").c_str(), 1);
    EXPECT_TRUE(store.upsert(changed));   // the code is written; the list is what the file holds
    EXPECT_FALSE(store.upsert(record("A", 50)));  // a changed list cannot be written
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    EXPECT_TRUE(store.upsert(record("A", 50)));  // the failed write is tried again
    PairedMacStore reloaded;
    EXPECT_EQ(reloaded.mac("A")->lastConnectedAt, 50);
    EXPECT_EQ(reloaded.mac("B")->code, "999999");
}

TEST_F(KeyStoreTest, IdentitySharedSecretAndProofMark) {
    const auto host = Crypto::P256PrivateKey::generate();
    Bytes uncompressed{4};
    const Bytes raw = host->publicKeyRaw();
    uncompressed.insert(uncompressed.end(), raw.begin(), raw.end());
    EXPECT_EQ(std::get<ViewerIdentity::AuthError>(ViewerIdentity::sharedSecret(uncompressed)),
              ViewerIdentity::AuthError::badPeerKey);

    const auto first = ViewerIdentity::sharedSecret(raw);
    ASSERT_TRUE(std::holds_alternative<Bytes>(first));
    EXPECT_EQ(ViewerIdentity::sharedSecret(raw), first);
    EXPECT_EQ(std::get<Bytes>(first).size(), 32u);

    ASSERT_TRUE(AgentKeychain::set(Bytes{9, 9}, "hostProof:H"));
    EXPECT_TRUE(ViewerIdentity::rememberHostProof("H"));
    EXPECT_EQ(AgentKeychain::get("hostProof:H"), (Bytes{9, 9}));  // an existing mark is left as it is
    EXPECT_TRUE(ViewerIdentity::rememberHostProof("K"));
    EXPECT_EQ(AgentKeychain::get("hostProof:K"), (Bytes{1}));
}
