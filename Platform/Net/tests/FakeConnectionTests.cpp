#include "Platform/Fake/FakeConnection.h"
#include "Platform/Fake/FakeListener.h"
#include "Platform/Fake/FakeServiceDiscovery.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Received {
    Bytes data;
    bool complete = false;
    std::optional<NetError> error;
};

ConnectionParameters paramsWithKey(uint8_t fill) {
    ConnectionParameters p;
    p.presharedKey = Bytes(32, fill);
    return p;
}

}  // namespace

TEST(FakeConnection, SendsCompleteInOrderAndReceivesHonourTheLengthRange) {
    ManualLoop loop;
    auto host = loop.makeQueue("host");
    auto viewer = loop.makeQueue("viewer");
    auto pair = FakeConnection::makePair();
    std::vector<std::string> events;
    // Sends and receives issued before ready wait for it.
    pair.client->send(bytesOf("ab"), [&](const std::optional<NetError>& e) { events.push_back(e ? "err" : "sent1"); });
    pair.client->send(bytesOf("cdef"), [&](const std::optional<NetError>& e) { events.push_back(e ? "err" : "sent2"); });
    std::vector<Received> got;
    auto record = [&](Bytes d, bool c, const std::optional<NetError>& e) { got.push_back({std::move(d), c, e}); };
    pair.server->receive(3, 4, record);
    pair.server->receive(1, 100, record);
    pair.client->start(viewer);
    loop.runReady();
    EXPECT_TRUE(events.empty());  // the server end is not started: no handshake yet
    pair.server->start(host);
    loop.runReady();
    EXPECT_EQ(events, (std::vector<std::string>{"sent1", "sent2"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(stringOf(got[0].data), "abcd");
    EXPECT_EQ(stringOf(got[1].data), "ef");
    EXPECT_EQ(pair.client->state().kind, ConnectionState::ready);
    ASSERT_TRUE(pair.server->currentPath());
    EXPECT_EQ(pair.server->currentPath()->remoteEndpoint, pair.server->endpoint());

    // A clean close reaches the peer as the end of the stream, after the data before it.
    pair.client->send(bytesOf("xyz"), nullptr);
    pair.client->cancel();
    pair.server->receive(10, 100, record);
    pair.client->receive(1, 10, record);
    loop.runReady();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(stringOf(got[2].data), "xyz");
    EXPECT_TRUE(got[2].complete);
    EXPECT_FALSE(got[2].error);
    ASSERT_TRUE(got[3].error);
    EXPECT_TRUE(got[3].error->isCancelled());
    EXPECT_EQ(pair.client->stateHistory().back().kind, ConnectionState::cancelled);
}

TEST(FakeConnection, HeldSendCompletionsAndFailuresReachBothEnds) {
    ManualLoop loop;
    auto q = loop.makeQueue("q");
    auto pair = FakeConnection::makePair();
    pair.client->start(q);
    pair.server->start(q);
    pair.client->setHoldSendCompletions(true);
    int completed = 0;
    pair.client->send(bytesOf("frame"), [&](const std::optional<NetError>&) { ++completed; });
    std::vector<Received> got;
    pair.server->receive(1, 10, [&](Bytes d, bool c, const std::optional<NetError>& e) { got.push_back({d, c, e}); });
    loop.runReady();
    EXPECT_EQ(completed, 0);
    ASSERT_EQ(got.size(), 1u);  // held completions still deliver the bytes
    pair.client->releaseSendCompletions();
    loop.runReady();
    EXPECT_EQ(completed, 1);

    std::vector<ConnectionState> serverStates;
    pair.server->setStateHandler([&](const ConnectionState& s) { serverStates.push_back(s); });
    pair.server->receive(1, 10, [&](Bytes d, bool c, const std::optional<NetError>& e) { got.push_back({d, c, e}); });
    pair.client->fail(NetError::posix(PosixCode::timedOut));
    loop.runReady();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[1].error);
    EXPECT_TRUE(got[1].error->is(PosixCode::connectionReset));
    ASSERT_FALSE(serverStates.empty());
    EXPECT_EQ(serverStates.back().kind, ConnectionState::failed);
}

TEST(FakeListener, HandsOverBeforeTheHandshakeAndReportsKeyMismatchWithItsSource) {
    ManualLoop loop;
    auto server = loop.makeQueue("corvex.server");
    auto viewer = loop.makeQueue("viewer");
    auto listener = std::make_shared<FakeListener>(paramsWithKey(1));
    std::vector<ConnectionPtr> handedOver;
    std::vector<HandshakeFailureReport> failures;
    listener->setNewConnectionHandler([&](ConnectionPtr c) {
        EXPECT_EQ(c->state().kind, ConnectionState::setup);
        handedOver.push_back(c);
    });
    listener->setHandshakeFailureHandler([&](const HandshakeFailureReport& r) { failures.push_back(r); });
    std::vector<ListenerState> states;
    listener->setStateHandler([&](const ListenerState& s) { states.push_back(s); });

    // Nobody answers before the listener runs.
    auto early = listener->connect(Endpoint::hostPort("192.0.2.50", 40000), paramsWithKey(1));
    early->start(viewer);
    loop.runReady();
    EXPECT_EQ(early->state().kind, ConnectionState::waiting);

    listener->start(server);
    loop.runReady();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].kind, ListenerState::ready);

    // A wrong key: both ends fail with a TLS error, nothing is delivered, the source is reported.
    const Endpoint source = Endpoint::hostPort("192.0.2.77", 41000);
    auto client = listener->connect(source, paramsWithKey(2));
    bool delivered = false;
    client->send(bytesOf("hello"), nullptr);
    client->start(viewer);
    loop.runReady();
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_EQ(handedOver[0]->endpoint(), source);
    handedOver[0]->receive(1, 100, [&](Bytes d, bool, const std::optional<NetError>&) { delivered = delivered || !d.empty(); });
    handedOver[0]->start(server);
    loop.runReady();
    EXPECT_FALSE(delivered);
    EXPECT_EQ(client->state().kind, ConnectionState::failed);
    ASSERT_TRUE(client->state().error);
    EXPECT_TRUE(client->state().error->isTls());
    EXPECT_EQ(handedOver[0]->state().kind, ConnectionState::failed);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].source, source);
    EXPECT_EQ(failures[0].kind, HandshakeFailure::pskMismatch);

    // A refused source is cancelled before any handshake: the client's stream breaks, nothing counted.
    auto locked = listener->connect(Endpoint::hostPort("192.0.2.99", 42000), paramsWithKey(1));
    locked->start(viewer);
    loop.runReady();
    ASSERT_EQ(handedOver.size(), 2u);
    handedOver[1]->cancel();
    loop.runReady();
    EXPECT_NE(locked->state().kind, ConnectionState::ready);
    EXPECT_EQ(failures.size(), 1u);
}

TEST(FakeServiceBrowser, ReportsNothingBeforeStartOrAfterCancelEvenWhenAlreadyPosted) {
    ManualLoop loop;
    auto main = loop.makeQueue("main");
    auto browser = std::make_shared<FakeServiceBrowser>();
    std::vector<DiscoveryState::Kind> states;
    size_t resultSets = 0;
    browser->setStateHandler([&](const DiscoveryState& s) { states.push_back(s.kind); });
    browser->setResultsHandler([&](const std::vector<BrowseResult>&) { ++resultSets; });
    browser->report(DiscoveryState{DiscoveryState::ready, std::nullopt});  // not started: dropped
    browser->start(main);
    browser->report(DiscoveryState{DiscoveryState::waiting, NetError::dns(DnsCode::policyDenied)});
    browser->publish({BrowseResult{Endpoint::service("Office", "_corvex._tcp", "local."), std::nullopt}});
    loop.runReady();
    EXPECT_EQ(states, (std::vector<DiscoveryState::Kind>{DiscoveryState::waiting}));
    EXPECT_EQ(resultSets, 1u);
    browser->publish({});
    browser->cancel();  // the posted result set must not arrive
    loop.runReady();
    EXPECT_EQ(resultSets, 1u);
}
