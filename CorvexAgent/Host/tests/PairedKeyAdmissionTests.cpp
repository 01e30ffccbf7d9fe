// A paired viewer's connections keyed by the key only it and this host can compute: the host
// announces it, takes it whatever its code is now, lets it in while the wrong-code budget keeps
// strangers' codes untried, and counts its failures against the source alone.

#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexKit/FeatureNegotiation.h"
#include "HostSessionFixture.h"

#include <algorithm>

namespace {

class PairedKeyTest : public HostSessionTest {
protected:
    // The viewer's TLS settings under its paired key with this host (another key when given).
    ConnectionParameters pairedParameters(const ViewerDevice& device, std::optional<Bytes> otherKey = std::nullopt) {
        auto psk = *Pairing::pairedPskMaterial(*device.key.sharedSecret(*TrustStore::publicKeyData()), device.id);
        if (otherKey) psk.key = *otherKey;
        return Pairing::connectionParameters(psk, false);
    }

    std::unique_ptr<ScriptedViewer> connectWith(const std::string& source, const ConnectionParameters& parameters) {
        auto client = listener->connect(Endpoint::hostPort(source, 50000 + uint16_t(++connections)), parameters);
        auto viewer = std::make_unique<ScriptedViewer>(client, viewerQueue);
        loop.runReady();
        return viewer;
    }

    // The opening of a device the host already trusts: hello, challenge, response, helloAck.
    bool authenticates(ScriptedViewer& viewer, const ViewerDevice& device) {
        viewer.send(device.hello());
        loop.runReady();
        const auto* challenge = viewer.last<AuthChallenge>();
        if (!challenge) return false;
        viewer.send(device.respond(*TrustStore::publicKeyData(), challenge->nonce));
        loop.runReady();
        return viewer.last<HelloAck>() != nullptr;
    }

    void endSession() {
        if (server->session()) server->session()->close(false);
        loop.runReady();
    }

    size_t keyMismatches() const {
        const auto& failures = listener->handshakeFailures();
        return size_t(std::count_if(failures.begin(), failures.end(),
                                    [](const HandshakeFailureReport& r) { return r.kind == HandshakeFailure::pskMismatch; }));
    }
    int wrongCodes() const { return server->lockout().recentWrongCodes(serverQueue->now()); }
};

TEST_F(PairedKeyTest, AfterPairingTheHostAnnouncesThePairedKeyAndTakesIt) {
    ViewerDevice device;
    auto first = pairAndAuthenticate(device, device.hello(std::vector<std::string>{"viewerExit1", "pairedKey1"}));
    const auto* ack = first->last<HelloAck>();
    ASSERT_NE(ack, nullptr);
    EXPECT_TRUE(AgentFeatureNegotiation::contains(ack->features, PairedKey::featureKey));
    endSession();

    auto later = connectWith("192.0.2.10", pairedParameters(device));
    EXPECT_TRUE(authenticates(*later, device));
    EXPECT_EQ(listener->handshakeFailures().size(), 0u);
}

// The viewer paired while the host showed another code: its old code no longer opens anything, the
// paired key still does.
TEST_F(PairedKeyTest, APairedViewerStillComesInAfterTheHostsCodeChanged) {
    ViewerDevice device;
    ASSERT_TRUE(TrustStore::trust(device.id, device.name, device.key.publicKeyRaw()));

    connect("192.0.2.10", "999999");
    EXPECT_EQ(listener->accepted().back()->state().kind, ConnectionState::failed);
    EXPECT_EQ(keyMismatches(), 1u);

    auto paired = connectWith("192.0.2.10", pairedParameters(device));
    EXPECT_TRUE(authenticates(*paired, device));
}

TEST_F(PairedKeyTest, SpentBudgetTriesNoStrangersCodeButLetsAPairedViewerIn) {
    ViewerDevice device;
    ASSERT_TRUE(TrustStore::trust(device.id, device.name, device.key.publicKeyRaw()));
    for (int n = 0; n < SourceLockout::wrongCodeBudget; ++n) {
        connect("198.51.100." + std::to_string(n + 1), "999999");
        loop.advance(60);
    }
    ASSERT_EQ(wrongCodes(), SourceLockout::wrongCodeBudget);

    // Even the right code from a new address is not tried: no answer tells a guesser anything.
    connect("203.0.113.5", code);
    ASSERT_FALSE(listener->handshakeFailures().empty());
    EXPECT_EQ(listener->handshakeFailures().back().error, NetError::tls(TlsAlert::unknownPskIdentity));
    EXPECT_EQ(listener->accepted().back()->state().kind, ConnectionState::failed);
    EXPECT_EQ(wrongCodes(), SourceLockout::wrongCodeBudget);

    // The paired viewer from an address the host has never seen; another key under its identity
    // from elsewhere, between its handshake and its hello, does not end its connection.
    auto paired = connectWith("203.0.113.9", pairedParameters(device));
    const size_t mismatches = keyMismatches();
    connectWith("198.51.100.77", pairedParameters(device, Bytes(32, 0x42)));
    ASSERT_EQ(keyMismatches(), mismatches + 1);
    EXPECT_TRUE(authenticates(*paired, device));
}

TEST_F(PairedKeyTest, APairedIdentityWithAnotherKeyCountsForItsSourceButGuessesNoCode) {
    ViewerDevice device;
    ASSERT_TRUE(TrustStore::trust(device.id, device.name, device.key.publicKeyRaw()));
    const Bytes forged(32, 0x42);
    for (int n = 0; n < SourceLockout::failThreshold; ++n) connectWith("198.51.100.7", pairedParameters(device, forged));
    ASSERT_EQ(keyMismatches(), size_t(SourceLockout::failThreshold));
    EXPECT_EQ(listener->handshakeFailures().back().identity, "orvane-paired-1:" + device.id);
    EXPECT_EQ(wrongCodes(), 0);
    EXPECT_TRUE(server->lockout().isLocked("198.51.100.7", serverQueue->now()));
    connectWith("198.51.100.7", pairedParameters(device));
    EXPECT_EQ(listener->accepted().back()->state().kind, ConnectionState::cancelled);  // before its handshake
    EXPECT_EQ(keyMismatches(), size_t(SourceLockout::failThreshold));

    // A paired identity the host never trusted is refused unanswered and counts for nothing.
    ViewerDevice unknown;
    unknown.id = "NEVER-PAIRED";
    const auto psk = *Pairing::pairedPskMaterial(*unknown.key.sharedSecret(*TrustStore::publicKeyData()), unknown.id);
    connectWith("198.51.100.8", Pairing::connectionParameters(psk, false));
    EXPECT_EQ(listener->handshakeFailures().back().kind, HandshakeFailure::refused);
    EXPECT_EQ(keyMismatches(), size_t(SourceLockout::failThreshold));
    EXPECT_EQ(wrongCodes(), 0);
}

}  // namespace
