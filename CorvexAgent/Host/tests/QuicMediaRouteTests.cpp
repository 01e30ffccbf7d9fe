// The QUIC media listener as the host server drives it (started on demand, one retry on any port,
// media tokens only) and the QUIC media slot of a session, through fake listeners on ManualLoop queues.

#include "HostSessionFixture.h"

namespace {

// A fake QUIC listener whose start can be held back, so a test sees the time before it is ready.
class HeldListener final : public Listener {
public:
    HeldListener(std::shared_ptr<FakeListener> inner, bool hold) : inner_(std::move(inner)), hold_(hold) {}
    void setStateHandler(StateHandler handler) override { inner_->setStateHandler(std::move(handler)); }
    void setNewConnectionHandler(NewConnectionHandler handler) override {
        inner_->setNewConnectionHandler(std::move(handler));
    }
    void setHandshakeFailureHandler(HandshakeFailureHandler handler) override {
        inner_->setHandshakeFailureHandler(std::move(handler));
    }
    void start(DispatchQueuePtr queue) override {
        if (hold_) {
            held_ = std::move(queue);
        } else {
            inner_->start(std::move(queue));
        }
    }
    void release() {
        if (held_) inner_->start(std::move(held_));
    }
    void cancel() override { inner_->cancel(); }
    std::optional<uint16_t> port() const override { return inner_->port(); }
    const std::shared_ptr<FakeListener>& fake() const { return inner_; }

private:
    std::shared_ptr<FakeListener> inner_;
    bool hold_;
    DispatchQueuePtr held_;
};

class QuicHostTest : public HostSessionTest {
protected:
    static constexpr uint16_t anyPort = 40001;

    void configureServer(AgentServer::Options& options) override {
        options.makeQuicListener = [this](QuicListenerParameters parameters, ListenerOptions listenerOptions) {
            requestedPorts.push_back(listenerOptions.port);
            ConnectionParameters asTls;
            asTls.presharedKey = parameters.presharedKey;
            asTls.pskIdentity = parameters.pskIdentity;
            asTls.keyCheck = parameters.keyCheck;  // asked as the real listener asks it
            asTls.serverKeys = parameters.serverKeys;
            alpn = parameters.alpn;
            admitSource = parameters.admitSource;
            auto fake = std::make_shared<FakeListener>(asTls, listenerOptions.port ? listenerOptions.port : anyPort);
            quicListeners.push_back(std::make_shared<HeldListener>(fake, holdQuicReady));
            return ListenerCreation{quicListeners.back(), std::nullopt};
        };
    }

    std::unique_ptr<ScriptedViewer> authenticateOfferingQuic(const ViewerDevice& device) {
        return pairAndAuthenticate(device, device.hello(std::vector<std::string>{"quic", "viewerExit1"}));
    }

    // The current session ends and another device opens one.
    std::unique_ptr<ScriptedViewer> nextViewerOfferingQuic() {
        server->session()->close(false);
        loop.runReady();
        ViewerDevice other;
        other.id = "VIEWER-" + std::to_string(++devices);
        return authenticateOfferingQuic(other);
    }

    // A QUIC media connection from the current QUIC listener; `server` is its host end.
    std::unique_ptr<ScriptedViewer> connectQuic(std::shared_ptr<FakeConnection>* serverEnd = nullptr) {
        auto& fake = quicListeners.back()->fake();
        auto client = fake->connect(Endpoint::hostPort("192.0.2.10", 50100 + uint16_t(++connections)), parametersFor(code));
        fake->accepted().back()->setCarriesQuic(true);
        if (serverEnd) *serverEnd = fake->accepted().back();
        auto viewer = std::make_unique<ScriptedViewer>(client, viewerQueue);
        loop.runReady();
        return viewer;
    }

    std::vector<uint16_t> requestedPorts;
    std::vector<std::shared_ptr<HeldListener>> quicListeners;
    std::string alpn;
    std::function<bool(const Endpoint&)> admitSource;
    bool holdQuicReady = false;
    int devices = 1;
};

TEST_F(QuicHostTest, TheFirstQuicOfferStartsTheListenerOnceAndHelloAckNamesItsPort) {
    ViewerDevice device;
    auto viewer = authenticateOfferingQuic(device);
    const auto* ack = viewer->last<HelloAck>();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(requestedPorts, std::vector<uint16_t>{52526});
    EXPECT_EQ(alpn, "orvane-m1");
    EXPECT_EQ(ack->quicPort, std::optional<uint16_t>(52526));
    ASSERT_TRUE(ack->features);
    EXPECT_EQ(*ack->features, (std::vector<std::string>{"quic", "viewerExit1"}));

    // A later viewer finds the listener running.
    const auto second = nextViewerOfferingQuic();
    ASSERT_NE(second->last<HelloAck>(), nullptr);
    EXPECT_EQ(second->last<HelloAck>()->quicPort, std::optional<uint16_t>(52526));
    EXPECT_EQ(quicListeners.size(), 1u);
}

TEST_F(QuicHostTest, UntilTheListenerIsReadyHelloAckOffersNoQuic) {
    holdQuicReady = true;
    ViewerDevice device;
    auto viewer = authenticateOfferingQuic(device);
    const auto* ack = viewer->last<HelloAck>();
    ASSERT_NE(ack, nullptr);
    EXPECT_FALSE(ack->quicPort);
    EXPECT_EQ(*ack->features, std::vector<std::string>{"viewerExit1"});
    ASSERT_EQ(quicListeners.size(), 1u);
    quicListeners[0]->release();
    loop.runReady();
    EXPECT_EQ(server->quicPort(), std::optional<uint16_t>(52526));
}

TEST_F(QuicHostTest, AFailedFixedPortIsRetriedOnceOnAnyPortThenQuicIsGivenUp) {
    ViewerDevice device;
    auto viewer = authenticateOfferingQuic(device);
    ASSERT_EQ(quicListeners.size(), 1u);
    quicListeners[0]->fake()->fail(NetError::posix(PosixCode::addressInUse));
    loop.runReady();
    EXPECT_EQ(requestedPorts, (std::vector<uint16_t>{52526, 0}));
    EXPECT_EQ(server->quicPort(), std::optional<uint16_t>(anyPort));
    EXPECT_FALSE(sawStatus("QUIC 监听失败，视频走 TCP"));

    // The retried listener fails as well: no third try, and the status says video goes over TCP.
    quicListeners[1]->fake()->fail(NetError::posix(PosixCode::networkDown));
    loop.runReady();
    EXPECT_TRUE(server->quicFailedPermanently());
    EXPECT_FALSE(server->quicPort());
    EXPECT_TRUE(sawStatus("QUIC 监听失败，视频走 TCP"));

    const auto second = nextViewerOfferingQuic();
    ASSERT_NE(second->last<HelloAck>(), nullptr);
    EXPECT_FALSE(second->last<HelloAck>()->quicPort);
    EXPECT_EQ(quicListeners.size(), 2u);
}

TEST_F(QuicHostTest, TheQuicListenerTakesOnlyAMediaTokenOfTheCurrentSession) {
    ViewerDevice device;
    auto viewer = authenticateOfferingQuic(device);
    const Bytes token = *viewer->last<HelloAck>()->mediaToken;

    const std::vector<std::pair<const char*, Bytes>> refused{
        {"a hello", *ControlMessage(device.hello()).encodedFrame()},
        {"a wrong token", WireFrame{WireKind::mediaHello, Bytes(16, 7)}.encoded()},
        {"a video frame", WireFrame{WireKind::videoFrame, token}.encoded()},
    };
    for (const auto& [name, first] : refused) {
        SCOPED_TRACE(name);
        auto quic = connectQuic();
        quic->sendRaw(first);
        loop.runReady();
        EXPECT_TRUE(quic->ended());
        EXPECT_EQ(server->session()->quicMediaConnection(), nullptr);
    }
    EXPECT_FALSE(viewer->ended());
    EXPECT_EQ(server->session()->authState(), AgentSession::AuthState::authed);
}

TEST_F(QuicHostTest, AnAttachedQuicConnectionIsTheVideoRouteUntilItEnds) {
    ViewerDevice device;
    auto viewer = authenticateOfferingQuic(device);
    const Bytes token = *viewer->last<HelloAck>()->mediaToken;
    auto tcpMedia = connect();
    tcpMedia->sendRaw(WireFrame{WireKind::mediaHello, token}.encoded());
    loop.runReady();
    ASSERT_NE(server->session()->mediaConnection(), nullptr);

    std::shared_ptr<FakeConnection> hostEnd;
    auto quic = connectQuic(&hostEnd);
    quic->sendRaw(WireFrame{WireKind::mediaHello, token}.encoded());
    loop.runReady();
    EXPECT_FALSE(quic->ended());
    EXPECT_EQ(server->session()->quicMediaConnection(), hostEnd);
    EXPECT_EQ(server->session()->videoRoute(), hostEnd);
    EXPECT_EQ(hostEnd->quicKeepAlive(), std::optional<double>(2.0));

    // A second QUIC connection with the token replaces the first.
    std::shared_ptr<FakeConnection> newer;
    auto again = connectQuic(&newer);
    again->sendRaw(WireFrame{WireKind::mediaHello, token}.encoded());
    loop.runReady();
    EXPECT_TRUE(quic->ended());
    EXPECT_EQ(server->session()->videoRoute(), newer);

    // Ended by the stack (idle time-out): video falls back to TCP media, the session goes on.
    newer->cancel();
    loop.runReady();
    EXPECT_EQ(server->session()->quicMediaConnection(), nullptr);
    EXPECT_EQ(server->session()->videoRoute(), server->session()->mediaConnection());
    EXPECT_FALSE(viewer->ended());

    // Closing the session ends every media connection.
    std::shared_ptr<FakeConnection> last;
    auto third = connectQuic(&last);
    third->sendRaw(WireFrame{WireKind::mediaHello, token}.encoded());
    loop.runReady();
    server->session()->close(false);
    loop.runReady();
    EXPECT_TRUE(third->ended());
    EXPECT_TRUE(tcpMedia->ended());
}

}  // namespace

// Wrong codes over QUIC and over TCP count in one table: a source locked by its QUIC tries is refused
// over TCP, and the QUIC listener refuses it before setting anything up.
TEST_F(QuicHostTest, WrongQuicCodesLockTheSourceOnBothTransports) {
    ViewerDevice device;
    auto viewer = authenticateOfferingQuic(device);
    ASSERT_EQ(quicListeners.size(), 1u);
    ASSERT_TRUE(admitSource);
    const Endpoint attacker = Endpoint::hostPort("192.0.2.66", 40000);
    EXPECT_TRUE(admitSource(attacker));
    auto& fake = quicListeners[0]->fake();
    for (int i = 0; i < SourceLockout::failThreshold; ++i) {
        ScriptedViewer guess(fake->connect(Endpoint::hostPort("192.0.2.66", uint16_t(40000 + i)), parametersFor("999999")),
                             viewerQueue);
        loop.runReady();
    }
    ASSERT_EQ(fake->handshakeFailures().size(), size_t(SourceLockout::failThreshold));
    EXPECT_FALSE(admitSource(attacker));
    EXPECT_TRUE(admitSource(Endpoint::hostPort("192.0.2.67", 40000)));

    auto overTcp = connect("192.0.2.66");
    overTcp->send(ViewerDevice{}.hello());
    loop.runReady();
    EXPECT_TRUE(overTcp->received().empty());
    EXPECT_TRUE(sawStatus("已拒绝：%@ 失败过多，暂时锁定"));
}

// The listener stays open while a session holds the host, and closes once none does: a right-code
// hello offering QUIC does not leave it open for the rest of the run.
TEST_F(QuicHostTest, TheQuicListenerClosesOnceNoSessionHoldsTheHost) {
    ViewerDevice device;
    auto viewer = authenticateOfferingQuic(device);
    ASSERT_EQ(quicListeners.size(), 1u);
    loop.advance(3 * AgentServer::quicIdleCheckInterval);
    EXPECT_FALSE(quicListeners[0]->fake()->isCancelled());
    EXPECT_EQ(server->quicPort(), std::optional<uint16_t>(52526));

    server->session()->close(false);
    loop.advance(AgentServer::quicIdleCheckInterval);
    EXPECT_TRUE(quicListeners[0]->fake()->isCancelled());
    EXPECT_FALSE(server->quicPort());

    // The next viewer that offers QUIC opens it again.
    ViewerDevice other;
    other.id = "VIEWER-2";
    auto next = authenticateOfferingQuic(other);
    EXPECT_EQ(quicListeners.size(), 2u);
    EXPECT_EQ(next->last<HelloAck>()->quicPort, std::optional<uint16_t>(52526));
}
