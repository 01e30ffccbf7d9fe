#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexAgent/Common/SystemInfo.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Localization/L10n.h"
#include "Platform/Fake/FakeServiceDiscovery.h"
#include "HostSessionFixture.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

using AuthState = AgentSession::AuthState;

TEST_F(HostSessionTest, NewDeviceIsEnrolledWithApprovalAndGetsHelloAck) {
    ViewerDevice device;
    auto viewer = connect();
    viewer->send(device.hello(std::vector<std::string>{"viewerExit1", "unknownFeature", "cstats"}));
    loop.runReady();
    EXPECT_EQ(viewer->caseNames(), (std::vector<std::string>{"serverHello", "pairRequired"}));
    EXPECT_FALSE(viewer->last<ServerHello>()->supportsHostProof.has_value());
    // The panel says the connection is up before it asks about the pairing.
    std::vector<std::string> keys;
    for (const auto& status : statuses) keys.push_back(status.key);
    const auto connected = std::find(keys.begin(), keys.end(), "已连接，等待握手…");
    EXPECT_NE(connected, keys.end());
    EXPECT_LT(connected, std::find(keys.begin(), keys.end(), "配对请求：%@"));

    viewer->send(device.enroll());
    loop.runReady();
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].deviceID, device.id);
    EXPECT_FALSE(approvals[0].replacingKey);
    EXPECT_EQ(server->session()->authState(), AuthState::awaitingApproval);

    answerApproval(true);
    const auto* result = viewer->last<EnrollResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->approved);
    EXPECT_EQ(result->macPublicKey, TrustStore::publicKeyData());
    const auto* challenge = viewer->last<AuthChallenge>();
    ASSERT_NE(challenge, nullptr);
    EXPECT_FALSE(challenge->hostProof.has_value());
    EXPECT_TRUE(userActivity.empty()) << "nobody wakes the display before authenticating";

    viewer->send(device.respond(*result->macPublicKey, challenge->nonce));
    loop.runReady();
    EXPECT_EQ(userActivity, std::vector<std::string>{L10n::t("Orvane 连接")});
    const auto* ack = viewer->last<HelloAck>();
    ASSERT_NE(ack, nullptr);
    ASSERT_TRUE(ack->mediaToken.has_value());
    EXPECT_EQ(ack->mediaToken->size(), 16u);
    // Negotiated in the viewer's order, unknown keys dropped.
    EXPECT_EQ(ack->features, (std::vector<std::string>{"viewerExit1", "cstats"}));
    EXPECT_EQ(ack->screenWidth, 1920);
    ASSERT_TRUE(ack->displays.has_value());
    EXPECT_EQ(ack->displays->size(), 1u);
    EXPECT_EQ(server->session()->authState(), AuthState::authed);
    EXPECT_EQ(AgentSession::current(), server->session());
    EXPECT_EQ(AgentSession::currentPeerName(), device.name);
    EXPECT_EQ(TrustStore::trustedDevices().size(), 1u);
    EXPECT_TRUE(sawStatus("已连接：%@"));
}

// A viewer names itself with markup, a line break that would fake a second line, C0 and C1 controls,
// a right-to-left override and tens of KB more, in its hello (whose first frame may not pass 64 KiB)
// and 100 KB more in its enrolment (bytes that are not UTF-8 never get through the message codec):
// everywhere the host shows the name (the approval dialog, the status line, the panel, the trusted
// list) it gets the first 255 bytes with each control and override a visible "_" and the markup as
// written.
TEST_F(HostSessionTest, AViewersHostileNameReachesEveryPlaceItIsShownCutAndVisible) {
    const std::string markup = R"(<b>x</b><a href="https://example.com">link</a><img src="/dev/zero">)";
    const std::string start = markup + "\nSession ended\x01\xc2\x85\xe2\x80\xae";
    const std::string expected = markup + "_Session ended___" + std::string(255 - start.size(), 'W');
    ViewerDevice device;
    device.name = start + std::string(60 * 1024, 'W');
    auto viewer = connect();
    viewer->send(device.hello());
    loop.runReady();
    viewer->send(Enroll{device.id, start + std::string(100 * 1024, 'W'), device.key.publicKeyRaw()});
    loop.runReady();
    answerApproval(true);
    ASSERT_TRUE(viewer->last<EnrollResult>() && viewer->last<AuthChallenge>());
    viewer->send(device.respond(*viewer->last<EnrollResult>()->macPublicKey, viewer->last<AuthChallenge>()->nonce));
    loop.runReady();

    ASSERT_NE(viewer->last<HelloAck>(), nullptr);
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].deviceName, expected);
    int named = 0;
    for (const auto& status : statuses) {
        if (status.key != "配对请求：%@" && status.key != "已连接：%@") continue;
        ++named;
        EXPECT_EQ(status.argument, expected) << status.key;
    }
    EXPECT_EQ(named, 2);
    EXPECT_EQ(AgentSession::currentPeerName(), expected);
    ASSERT_EQ(TrustStore::trustedDevices().size(), 1u);
    EXPECT_EQ(TrustStore::trustedDevices()[0].name, expected);
}

TEST_F(HostSessionTest, KnownDeviceIsChallengedWithHostProof) {
    ViewerDevice device;
    ASSERT_TRUE(TrustStore::trust(device.id, device.name, device.key.publicKeyRaw()));
    const Bytes viewerNonce(32, 0x5a);
    auto viewer = connect();
    viewer->send(device.hello(std::nullopt, viewerNonce));
    loop.runReady();
    ASSERT_EQ(viewer->caseNames(), (std::vector<std::string>{"serverHello", "authChallenge"}));
    EXPECT_EQ(viewer->last<ServerHello>()->supportsHostProof, true);
    const auto* challenge = viewer->last<AuthChallenge>();
    ASSERT_TRUE(challenge->hostProof.has_value());
    const auto hostKey = *TrustStore::publicKeyData();
    const auto shared = *device.key.sharedSecret(hostKey);
    EXPECT_TRUE(DeviceAuth::verifyHost(shared, viewerNonce, challenge->nonce, *challenge->hostProof));

    viewer->send(device.respond(hostKey, challenge->nonce));
    loop.runReady();
    ASSERT_NE(viewer->last<HelloAck>(), nullptr);
    EXPECT_FALSE(viewer->last<HelloAck>()->features.has_value());  // no list offered, none answered
    EXPECT_TRUE(approvals.empty());
}

TEST_F(HostSessionTest, MalformedOpeningsGetNoReply) {
    ViewerDevice device;
    struct Case {
        const char* name;
        std::optional<Bytes> viewerNonce;
    } cases[] = {{"31-byte nonce", Bytes(31, 1)}, {"empty nonce", Bytes()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto viewer = connect();
        viewer->send(device.hello(std::nullopt, c.viewerNonce));
        loop.runReady();
        EXPECT_TRUE(viewer->received().empty());
        EXPECT_TRUE(viewer->ended());
    }
    // An empty device identifier never reaches a session.
    auto anonymous = connect();
    Hello hello = device.hello();
    hello.deviceID.clear();
    anonymous->send(hello);
    loop.runReady();
    EXPECT_TRUE(anonymous->received().empty());
    EXPECT_TRUE(anonymous->ended());
}

TEST_F(HostSessionTest, WrongResponsesAreRefusedAndLockTheSourceOnTheFifth) {
    ViewerDevice device;
    ASSERT_TRUE(TrustStore::trust(device.id, device.name, device.key.publicKeyRaw()));
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        auto viewer = connect();
        viewer->send(device.hello());
        loop.runReady();
        ASSERT_NE(viewer->last<AuthChallenge>(), nullptr);
        viewer->send(AuthResponse{Bytes(32, 0)});
        loop.runReady();
        const auto* failed = viewer->last<AuthFailed>();
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->code, "authenticationFailed");
        EXPECT_EQ(failed->reason, "Device authentication failed");
        EXPECT_TRUE(viewer->ended());
        EXPECT_TRUE(server->session()->startupFailed());
    }
    auto locked = connect();
    locked->send(device.hello());
    loop.runReady();
    EXPECT_TRUE(locked->received().empty());
    EXPECT_TRUE(sawStatus("已拒绝：%@ 失败过多，暂时锁定"));
    EXPECT_TRUE(userActivity.empty());
    loop.advance(2.0);  // the fifth failure locks for 2 s
    auto again = connect();
    again->send(device.hello());
    loop.runReady();
    EXPECT_NE(again->last<AuthChallenge>(), nullptr);
}

TEST_F(HostSessionTest, WrongPairingCodeHandshakesCountTowardTheLockout) {
    for (int i = 0; i < 5; ++i) {
        auto viewer = connect("198.51.100.7", "999999");
        EXPECT_TRUE(viewer->ended());
    }
    EXPECT_TRUE(server->lockout().isLocked("198.51.100.7", loop.now()));
}

// The peer hears its wrong code's alert before the host's report of it is handled, so its next
// connection can be let in first: the failure that locks the source ends that connection as well.
TEST_F(HostSessionTest, AConnectionLetInAheadOfTheFailureThatLocksItsSourceIsEnded) {
    const std::string source = "198.51.100.7";
    for (int i = 0; i < SourceLockout::failThreshold - 1; ++i) connect(source, "999999");
    auto fifth = listener->connect(Endpoint::hostPort(source, 50100), parametersFor("999999"));
    auto next = listener->connect(Endpoint::hostPort(source, 50101), parametersFor(code));
    ScriptedViewer guess(fifth, viewerQueue);
    ScriptedViewer right(next, viewerQueue);
    loop.runReady();
    ASSERT_TRUE(server->lockout().isLocked(source, loop.now()));

    ViewerDevice device;
    right.send(device.hello());
    loop.runReady();
    EXPECT_EQ(listener->accepted().back()->state().kind, ConnectionState::cancelled);
    EXPECT_TRUE(right.received().empty());
}

// Thirty wrong codes within an hour, each from a new address: from then on a stranger is refused
// before its handshake (no answer either way to a guess), while an address that authenticated a
// device lately still gets in; the status line says so, and says it no longer once the hour is over.
TEST_F(HostSessionTest, SpentWrongCodeBudgetTriesNoStrangersCode) {
    ViewerDevice device;
    auto home = pairAndAuthenticate(device, device.hello());
    ASSERT_NE(home->last<HelloAck>(), nullptr);
    server->session()->close(false);
    loop.runReady();

    for (int n = 0; n < SourceLockout::wrongCodeBudget; ++n) {
        connect("198.51.100." + std::to_string(n + 1), "999999");
        loop.advance(60);
    }
    ASSERT_EQ(listener->handshakeFailures().size(), size_t(SourceLockout::wrongCodeBudget));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), (HostStatus{HostStatus::codeGuessingKey, std::string("198.51.100.30"), 30}));

    // The stranger's handshake names the code's identity, and no key is tried for it.
    auto stranger = connect("203.0.113.5", "999999");
    EXPECT_EQ(listener->accepted().back()->state().kind, ConnectionState::failed);
    ASSERT_EQ(listener->handshakeFailures().size(), size_t(SourceLockout::wrongCodeBudget) + 1);
    EXPECT_EQ(listener->handshakeFailures().back().kind, HandshakeFailure::refused);

    auto again = connect();
    again->send(device.hello());
    loop.runReady();
    ASSERT_NE(again->last<AuthChallenge>(), nullptr) << "the address that authenticated a device was refused too";
    again->send(device.respond(*TrustStore::publicKeyData(), again->last<AuthChallenge>()->nonce));
    loop.runReady();
    EXPECT_NE(again->last<HelloAck>(), nullptr);
    server->session()->close(false);
    loop.runReady();

    // The first of the thirty leaves the hour: strangers are answered again.
    loop.advance(SourceLockout::budgetWindow - SourceLockout::wrongCodeBudget * 60.0 + 60);
    const auto lastGuessing = std::find_if(statuses.rbegin(), statuses.rend(),
                                           [](const HostStatus& h) { return h.key == HostStatus::codeGuessingKey; });
    EXPECT_NE(std::find_if(statuses.rbegin(), lastGuessing, [](const HostStatus& h) { return h.key == "等待连接…"; }),
              lastGuessing);
    auto later = connect("203.0.113.5");
    later->send(device.hello());
    loop.runReady();
    EXPECT_NE(later->last<AuthChallenge>(), nullptr);
}

// The addresses that authenticated a device are remembered across a restart of the host, and one
// that tries a wrong code loses its place at once, also for the next run.
TEST_F(HostSessionTest, RememberedAddressesOutliveARestartUntilTheyTryAWrongCode) {
    ViewerDevice device;
    auto home = pairAndAuthenticate(device, device.hello());  // from 192.0.2.10
    ASSERT_NE(home->last<HelloAck>(), nullptr);
    home.reset();
    restartServer();

    auto spendBudget = [&] {
        for (int n = 0; n < SourceLockout::wrongCodeBudget; ++n) connect("198.51.100." + std::to_string(n + 1), "999999");
        ASSERT_TRUE(server->lockout().budgetSpent(loop.now()));
    };
    spendBudget();
    auto again = connect();
    again->send(device.hello());
    loop.runReady();
    ASSERT_NE(again->last<AuthChallenge>(), nullptr) << "the remembered address was refused after the restart";
    again.reset();
    server->session()->close(false);
    loop.runReady();

    // One wrong code from it, answered while it was still known; its next try is refused unanswered.
    auto wrongKeys = [&] {
        const auto& all = listener->handshakeFailures();
        return size_t(std::count_if(all.begin(), all.end(), [](const HandshakeFailureReport& r) {
            return r.kind == HandshakeFailure::pskMismatch;
        }));
    };
    const size_t failures = wrongKeys();
    EXPECT_TRUE(connect("192.0.2.10", "999999")->ended());
    EXPECT_EQ(wrongKeys(), failures + 1);
    // Its handshake runs (a paired viewer's key would be taken), but no code is tried in it.
    auto refusedUnstarted = [&] {
        const auto& end = listener->accepted().back();
        return end->state().kind == ConnectionState::failed &&
               end->state().error == std::optional<NetError>(NetError::tls(TlsAlert::unknownPskIdentity));
    };
    connect("192.0.2.10", "999998");
    EXPECT_TRUE(refusedUnstarted());
    EXPECT_EQ(wrongKeys(), failures + 1);  // never tried

    restartServer();
    spendBudget();
    auto afterRestart = connect();
    afterRestart->send(device.hello());
    loop.runReady();
    EXPECT_TRUE(refusedUnstarted());
    EXPECT_EQ(afterRestart->last<AuthChallenge>(), nullptr);
}

// Connections that never send a byte: 64 at most over every source, the oldest going first, and a
// viewer still gets in.
TEST_F(HostSessionTest, AtMostSixtyFourSilentConnectionsInAll) {
    std::vector<std::unique_ptr<ScriptedViewer>> silent;
    for (int n = 0; n < 100; ++n) silent.push_back(connect("10.1." + std::to_string(n / 8) + "." + std::to_string(n % 8 + 1)));
    for (int n = 0; n < 100; ++n) EXPECT_EQ(silent[size_t(n)]->ended(), n < 100 - int(AgentServer::maxUnclassified)) << n;
    auto viewer = connect();
    viewer->send(ViewerDevice{}.hello());
    loop.runReady();
    EXPECT_NE(viewer->last<PairRequired>(), nullptr);
}

namespace {

InterfaceAddress localAddress(const char* text, unsigned prefixLength) {
    InterfaceAddress a;
    a.prefixLength = prefixLength;
    uint8_t bytes[16] = {};
    if (::inet_pton(AF_INET6, text, bytes) == 1) {
        a.family = InterfaceAddress::Family::ipv6;
        a.address.assign(bytes, bytes + 16);
    } else {
        EXPECT_EQ(::inet_pton(AF_INET, text, bytes), 1) << text;
        a.family = InterfaceAddress::Family::ipv4;
        a.address.assign(bytes, bytes + 4);
    }
    return a;
}

// This host: a LAN /64, a delegated /56 on a second interface, link-local, loopback and IPv4.
std::vector<InterfaceAddress> lanHost() {
    return {localAddress("2001:db8:1:2::10", 64), localAddress("2001:db8:aa00::5", 56),
            localAddress("fe80::10", 64), localAddress("::1", 128), localAddress("192.168.1.5", 24)};
}

}  // namespace

TEST(AgentServerLockoutKey, NeighboursAreKeyedByAddressAndTheirSlash64AndDistantSourcesByTheirSlash64) {
    struct Case {
        const char* source;
        const char* key;
        const char* network;  // "": none
    };
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20", ""},
        {"203.0.113.9", "203.0.113.9", ""},
        {"fe80::aaaa%eth0", "fe80::aaaa", "fe80:0000:0000:0000::/64"},  // link-local
        {"fe80::bbbb", "fe80::bbbb", "fe80:0000:0000:0000::/64"},
        {"2001:db8:1:2::99", "2001:db8:1:2::99", "2001:0db8:0001:0002::/64"},      // inside this host's LAN prefix
        {"2001:db8:aa00:ff::7", "2001:db8:aa00:ff::7", "2001:0db8:aa00:00ff::/64"},  // inside the /56
        {"::1", "::1", "0000:0000:0000:0000::/64"},
        {"2001:db8:5:6::1", "2001:0db8:0005:0006::/64", ""},  // off-link: the whole /64 is one source
        {"2001:db8:5:6:ffff::2", "2001:0db8:0005:0006::/64", ""},
        {"2001:db8:1:3::1", "2001:0db8:0001:0003::/64", ""},  // next to the LAN prefix but outside it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const auto key = AgentServer::lockoutKey(Endpoint::hostPort(c.source, 50000), lanHost());
        EXPECT_EQ(key.address, c.key);
        EXPECT_EQ(key.network.value_or(""), c.network);
    }
    // Without a local list every global address is distant; link-local ones are still per address.
    EXPECT_EQ(AgentServer::lockoutKey(Endpoint::hostPort("2001:db8:1:2::99", 1), {}).address, "2001:0db8:0001:0002::/64");
    EXPECT_EQ(AgentServer::lockoutKey(Endpoint::hostPort("fe80::1", 1), {}).address, "fe80::1");
}

class HostLanLockoutTest : public HostSessionTest {
protected:
    void configureServer(AgentServer::Options& options) override { options.localInterfaces = lanHost; }
};

// Five wrong pairing codes from one device on the LAN lock that device out, not its neighbours; a
// distant source still loses its whole /64.
TEST_F(HostLanLockoutTest, WrongCodesFromOneNeighbourDoNotLockOutAnother) {
    const std::pair<const char*, const char*> sources[] = {
        {"2001:db8:1:2::20", "2001:db8:1:2::21"}, {"fe80::20", "fe80::21"}, {"2001:db8:99:1::1", "2001:db8:99:1::2"}};
    for (const auto& [wrong, other] : sources) {
        SCOPED_TRACE(wrong);
        for (int i = 0; i < 5; ++i) connect(wrong, "999999");
        auto next = connect(other);
        next->send(ViewerDevice{}.hello());
        loop.runReady();
        const bool distant = std::string(wrong).rfind("2001:db8:99:", 0) == 0;
        EXPECT_EQ(next->received().empty(), distant);
        loop.advance(3);  // lets the lock run out and any opened session time out
        if (server->session()) server->session()->close(false);
        loop.runReady();
    }
}

TEST_F(HostSessionTest, OpeningDeadlines) {
    ViewerDevice device;
    // Waiting for a challenge response: 45 s, a failed start.
    ASSERT_TRUE(TrustStore::trust(device.id, device.name, device.key.publicKeyRaw()));
    auto known = connect();
    known->send(device.hello());
    loop.runReady();
    loop.advance(44.9);
    EXPECT_FALSE(known->ended());
    loop.advance(0.2);
    EXPECT_TRUE(known->ended());
    EXPECT_TRUE(server->session()->startupFailed());

    // Waiting for the local user: 180 s, not a failed start, and a late approval stores nothing.
    TrustStore::revoke(device.id);
    auto fresh = connect();
    fresh->send(device.hello());
    loop.runReady();
    fresh->send(device.enroll());
    loop.runReady();
    loop.advance(179);
    EXPECT_FALSE(fresh->ended());
    loop.advance(1.1);
    EXPECT_TRUE(fresh->ended());
    EXPECT_FALSE(server->session()->startupFailed());
    answerApproval(true);
    EXPECT_TRUE(TrustStore::trustedDevices().empty());
}

TEST_F(HostSessionTest, DeclinedEnrolmentAndUnstorableIdentifiers) {
    ViewerDevice device;
    auto viewer = connect();
    viewer->send(device.hello());
    loop.runReady();
    viewer->send(device.enroll());
    loop.runReady();
    answerApproval(false);
    EXPECT_FALSE(viewer->last<EnrollResult>()->approved);
    EXPECT_EQ(viewer->last<AuthFailed>()->code, "pairingDenied");
    EXPECT_TRUE(viewer->ended());

    ViewerDevice comma;
    comma.id = "A,B";
    auto refused = connect();
    refused->send(comma.hello());
    loop.runReady();
    refused->send(comma.enroll());
    loop.runReady();
    EXPECT_TRUE(approvals.size() == 1u);  // nobody was asked
    EXPECT_EQ(refused->last<AuthFailed>()->code, "authenticationFailed");
}

// The question goes with the viewer that asked: when its connection ends, or its time to be approved
// runs out, the dialog is withdrawn and the status line says so; an answer given anyway stores nothing.
TEST_F(HostSessionTest, AnApprovalWhoseAskerHasGoneIsWithdrawn) {
    std::vector<uint64_t> withdrawn;
    Approval::install(
        [this](const Approval::Request& request, std::function<void(bool)> completion) {
            approvals.push_back(request);
            pendingApproval = std::move(completion);
        },
        [&withdrawn](uint64_t ticket) { withdrawn.push_back(ticket); });
    struct Case {
        const char* name;
        std::function<void(ScriptedViewer&)> leave;
    };
    const Case cases[] = {
        {"the viewer disconnects", [](ScriptedViewer& viewer) { viewer.connection()->cancel(); }},
        {"the opening deadline passes", [this](ScriptedViewer&) { loop.advance(180.1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        approvals.clear();
        withdrawn.clear();
        statuses.clear();
        ViewerDevice device;
        device.name = "Anna’s laptop";
        auto viewer = connect();
        viewer->send(device.hello());
        loop.runReady();
        viewer->send(device.enroll());
        loop.runReady();
        ASSERT_EQ(approvals.size(), 1u);
        EXPECT_NE(approvals[0].ticket, 0u);
        EXPECT_TRUE(withdrawn.empty());

        c.leave(*viewer);
        loop.runReady();
        EXPECT_EQ(withdrawn, std::vector<uint64_t>{approvals[0].ticket});
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), (HostStatus{"连接请求已撤回：%@", device.name}));
        answerApproval(true);  // a click that came too late
        EXPECT_TRUE(TrustStore::trustedDevices().empty());
    }
    // An answered question is not withdrawn when its session ends later.
    withdrawn.clear();
    ViewerDevice device;
    auto viewer = pairAndAuthenticate(device, device.hello());
    viewer->connection()->cancel();
    loop.runReady();
    EXPECT_TRUE(withdrawn.empty());
    EXPECT_EQ(statuses.back().key, "等待连接…");
}

TEST_F(HostSessionTest, BusyWhileAnotherViewerWaitsForApproval) {
    ViewerDevice first, second;
    second.id = "VIEWER-2";
    auto a = connect();
    a->send(first.hello());
    loop.runReady();
    a->send(first.enroll());
    loop.runReady();
    auto b = connect("192.0.2.11");
    b->send(second.hello());
    loop.runReady();
    ASSERT_NE(b->last<AuthFailed>(), nullptr);
    EXPECT_EQ(b->last<AuthFailed>()->code, "busy");
    EXPECT_TRUE(b->ended());
    EXPECT_FALSE(a->ended());
    answerApproval(true);
    EXPECT_NE(a->last<AuthChallenge>(), nullptr);
}

TEST_F(HostSessionTest, ASessionReplacedByTheNextViewerStillClosesItsConnection) {
    // A refused enrolment waits for its reply to be sent; meanwhile another viewer says hello and
    // the listener lets go of the refused session.
    ViewerDevice refusedDevice;
    refusedDevice.id = "A,B";
    auto refused = connect();
    refused->send(refusedDevice.hello());
    loop.runReady();
    listener->accepted().back()->setHoldSendCompletions(true);
    refused->send(refusedDevice.enroll());
    loop.runReady();
    ASSERT_NE(refused->last<AuthFailed>(), nullptr);
    ASSERT_FALSE(refused->ended());
    std::weak_ptr<AgentSession> replaced = server->session();

    ViewerDevice next;
    next.id = "VIEWER-2";
    auto viewer = connect("192.0.2.11");
    viewer->send(next.hello());
    loop.runReady();
    EXPECT_NE(viewer->last<PairRequired>(), nullptr) << "the new viewer is served";
    EXPECT_TRUE(refused->ended()) << "the replaced session's control connection is closed";
    EXPECT_TRUE(replaced.expired());
}

TEST_F(HostSessionTest, SilentConnectionIsDroppedAtTheFirstFrameDeadline) {
    auto viewer = connect();
    loop.advance(9.9);
    EXPECT_FALSE(viewer->ended());
    loop.advance(0.2);
    EXPECT_TRUE(viewer->ended());

    // A first frame larger than any hello is refused as soon as its header arrives.
    auto big = connect();
    Bytes header{1, 0, 1, 0, 1};  // control frame announcing 65537 bytes
    big->sendRaw(header);
    loop.runReady();
    EXPECT_TRUE(big->ended());
}

TEST(AgentServerAdvertisement, AnnouncesTheComputerWithItsKindAndIdentifier) {
    char tmpl[] = "/tmp/orvane-advert-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    ::setenv("ORVANE_CREDENTIALS_DIR", (root + "/credentials").c_str(), 1);
    ManualLoop loop;
    std::shared_ptr<FakeServiceAdvertiser> advertiser;
    AgentServer::Options options;
    options.queue = loop.makeQueue("corvex.server");
    options.makeListener = [](ConnectionParameters parameters, ListenerOptions) {
        return ListenerCreation{std::make_shared<FakeListener>(parameters), std::nullopt};
    };
    options.makeAdvertiser = [&](ServiceDescription description) {
        advertiser = std::make_shared<FakeServiceAdvertiser>(std::move(description));
        return advertiser;
    };
    HostEnvironment environment;
    environment.mainQueue = loop.makeQueue("main");
    auto server = AgentServer::create("123456", {}, environment, options);
    server->start();
    loop.runReady();
    ASSERT_TRUE(advertiser && advertiser->isStarted());
    const auto& d = advertiser->description();
    EXPECT_EQ(d.type, "_corvex._tcp");
    EXPECT_EQ(d.port, 52525);
    EXPECT_EQ(d.txt.text("kind"), DeviceKind::current());
    EXPECT_EQ(d.txt.text("id"), TrustStore::deviceID());
    const auto wire = d.txt.wireBytes();
    ASSERT_TRUE(wire.has_value());
    EXPECT_EQ((*wire)[0], 4 + 1 + DeviceKind::current().size());  // "kind=" + word, one length byte each
    std::filesystem::remove_all(root);
}

TEST_F(HostSessionTest, TheViewerOfTheRunningSessionComesBackOverANewConnectionOnceItProvesItself) {
    // The viewer's connection died without a word (a cut link): the host still holds the session when
    // the same viewer reconnects for the same control session.
    ViewerDevice device;
    ASSERT_TRUE(TrustStore::trust(device.id, device.name, device.key.publicKeyRaw()));
    const Uuid session = *Uuid::random();
    const auto hostKey = *TrustStore::publicKeyData();
    auto open = [&](const ViewerDevice& who, std::optional<Uuid> id, const std::string& source) {
        auto viewer = connect(source);
        viewer->send(who.hello(std::nullopt, std::nullopt, id));
        loop.runReady();
        return viewer;
    };
    auto first = open(device, session, "192.0.2.10");
    first->send(device.respond(hostKey, first->last<AuthChallenge>()->nonce));
    loop.runReady();
    ASSERT_NE(first->last<HelloAck>(), nullptr);
    const std::weak_ptr<AgentSession> running = server->session();

    // Others stay refused: another device, another session of this device, a viewer naming none.
    ViewerDevice other;
    other.id = "VIEWER-2";
    ASSERT_TRUE(TrustStore::trust(other.id, other.name, other.key.publicKeyRaw()));
    struct Refused {
        const char* name;
        const ViewerDevice* who;
        std::optional<Uuid> id;
    } refusedCases[] = {{"another device", &other, session},
                        {"another control session", &device, *Uuid::random()},
                        {"no control session", &device, std::nullopt}};
    for (const auto& c : refusedCases) {
        SCOPED_TRACE(c.name);
        auto viewer = open(*c.who, c.id, "192.0.2.11");
        ASSERT_NE(viewer->last<AuthFailed>(), nullptr);
        EXPECT_EQ(viewer->last<AuthFailed>()->code, "busy");
        EXPECT_EQ(viewer->last<AuthChallenge>(), nullptr);
    }

    // Claiming to be the viewer is not enough: a wrong answer leaves the running session alone.
    auto impostor = open(device, session, "192.0.2.12");
    ASSERT_NE(impostor->last<AuthChallenge>(), nullptr);
    impostor->send(AuthResponse{Bytes(32, 0)});
    loop.runReady();
    EXPECT_EQ(impostor->last<AuthFailed>()->code, "authenticationFailed");
    EXPECT_TRUE(impostor->ended());
    EXPECT_FALSE(first->ended());
    EXPECT_EQ(server->session(), running.lock());
    EXPECT_EQ(server->session()->authState(), AuthState::authed);

    // While the viewer proves itself, another device is still refused.
    auto back = open(device, session, "192.0.2.10");
    ASSERT_NE(back->last<AuthChallenge>(), nullptr);
    auto meanwhile = open(other, std::nullopt, "192.0.2.11");
    EXPECT_EQ(meanwhile->last<AuthFailed>()->code, "busy");

    back->send(device.respond(hostKey, back->last<AuthChallenge>()->nonce));
    loop.runReady();
    ASSERT_NE(back->last<HelloAck>(), nullptr);
    ASSERT_TRUE(back->last<HelloAck>()->mediaToken.has_value());
    EXPECT_TRUE(first->ended()) << "the old connection is let go";
    EXPECT_TRUE(running.expired());
    ASSERT_NE(server->session(), nullptr);
    EXPECT_EQ(server->session()->authState(), AuthState::authed);
    EXPECT_EQ(AgentSession::current(), server->session());
    EXPECT_EQ(server->session()->mediaToken(), *back->last<HelloAck>()->mediaToken);
    EXPECT_FALSE(back->ended());
    EXPECT_TRUE(sawStatus("已连接：%@"));
    EXPECT_EQ(statuses.back().key, "已连接：%@");
}

// A host that cannot listen says why in words, announces nothing, and listens once the port is free:
// when asked, or by itself every 30 s. The same holds when a listener that was up fails later.
TEST(AgentServerListening, AHostThatCannotListenSaysWhyAndListensOnceItCan) {
    char tmpl[] = "/tmp/orvane-listen-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    ::setenv("ORVANE_CREDENTIALS_DIR", (root + "/credentials").c_str(), 1);
    struct Case {
        const char* name;
        bool failsLater;  // the listener opens, then fails; else it cannot be opened at all
        NetError error;
        HostStatus expected;
        bool retryAsked;  // tried again from the interface; else the 30-s timer
    };
    const Case cases[] = {
        {"port taken at start", false, NetError::posix(PosixCode::addressInUse), {"端口 %@ 已被其他程序占用", "52525"}, true},
        {"no address at start", false, NetError::posix(PosixCode::addressNotAvailable),
         {"启动失败：%@", std::string(std::strerror(linuxErrno(PosixCode::addressNotAvailable)))}, false},
        {"network down later", true, NetError::posix(PosixCode::networkDown),
         {"监听失败：%@", std::string(std::strerror(linuxErrno(PosixCode::networkDown)))}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualLoop loop;
        bool portBusy = !c.failsLater;
        std::vector<std::shared_ptr<FakeListener>> listeners;
        std::vector<std::shared_ptr<FakeServiceAdvertiser>> advertisers;
        std::vector<HostStatus> statuses;
        AgentServer::Options options;
        options.queue = loop.makeQueue("corvex.server");
        options.makeListener = [&](ConnectionParameters parameters, ListenerOptions) {
            if (portBusy) return ListenerCreation{nullptr, c.error};
            listeners.push_back(std::make_shared<FakeListener>(parameters));
            return ListenerCreation{listeners.back(), std::nullopt};
        };
        options.makeAdvertiser = [&](ServiceDescription description) {
            advertisers.push_back(std::make_shared<FakeServiceAdvertiser>(std::move(description)));
            return advertisers.back();
        };
        HostEnvironment environment;
        environment.mainQueue = loop.makeQueue("main");
        auto server = AgentServer::create("123456", [&](const HostStatus& s) { statuses.push_back(s); }, environment,
                                          options);
        server->start();
        loop.runReady();
        if (c.failsLater) {
            ASSERT_EQ(listeners.size(), 1u);
            EXPECT_EQ(statuses.back().key, "等待连接…");
            listeners[0]->fail(c.error);
            loop.runReady();
            EXPECT_TRUE(listeners[0]->isCancelled());
            EXPECT_TRUE(advertisers[0]->isCancelled()) << "a host nobody can reach is not announced";
            portBusy = true;
        }
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), c.expected);
        EXPECT_TRUE(statuses.back().isListenFailure());
        EXPECT_EQ(statuses.back().argument->find("POSIX"), std::string::npos) << "the error in words, not a number";
        EXPECT_EQ(server->port(), std::nullopt);
        const size_t advertised = advertisers.size();

        // While the port stays busy, each retry says so again and nothing is announced.
        const size_t said = statuses.size();
        loop.advance(AgentServer::listenRetryInterval);
        EXPECT_GT(statuses.size(), said);
        EXPECT_TRUE(statuses.back().isListenFailure());
        EXPECT_EQ(advertisers.size(), advertised);

        portBusy = false;
        if (c.retryAsked) {
            server->retryListening();
            loop.runReady();
        } else {
            loop.advance(AgentServer::listenRetryInterval - 1);
            EXPECT_TRUE(statuses.back().isListenFailure()) << "not before the 30 s are up";
            loop.advance(1);
        }
        EXPECT_EQ(statuses.back().key, "等待连接…");
        EXPECT_EQ(server->port(), 52525);
        ASSERT_EQ(advertisers.size(), advertised + 1);
        EXPECT_TRUE(advertisers.back()->isStarted());
        // Listening, it opens no second listener when asked again.
        const size_t opened = listeners.size();
        server->retryListening();
        loop.advance(2 * AgentServer::listenRetryInterval);
        EXPECT_EQ(listeners.size(), opened);
    }
    std::filesystem::remove_all(root);
}
