// The host over real TLS on loopback, with a viewer written from the protocol library alone.

#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexKit/ControlMessage.h"
#include "CorvexKit/DeviceAuth.h"
#include "CorvexKit/Pairing.h"
#include "CorvexKit/WireParser.h"
#include "LoopbackHost.h"
#include "LoopbackViewer.h"
#include "Platform/Net/testing/QuicTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace {

const std::string kCode = "904417";

class AgentServerLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        host_.emplace(kCode, "127.0.0.1");
        ASSERT_NE(host_->port(), 0);
    }

    std::optional<LoopbackHost> host_;
};

}  // namespace

TEST_F(AgentServerLoopback, PairsAuthenticatesAttachesMediaAndCloses) {
    auto key = *Crypto::P256PrivateKey::generate();
    LoopbackViewer viewer(host_->port(), kCode);
    Hello hello;
    hello.deviceName = "Loopback Viewer";
    hello.protocolVersion = 1;
    hello.deviceID = "LOOPBACK-VIEWER";
    hello.viewerNonce = Bytes(32, 3);
    hello.features = std::vector<std::string>{"viewerExit1"};
    viewer.send(hello);
    ASSERT_TRUE(viewer.next<ServerHello>());
    ASSERT_TRUE(viewer.next<PairRequired>());
    viewer.send(Enroll{hello.deviceID, hello.deviceName, key.publicKeyRaw()});
    const auto result = viewer.next<EnrollResult>();
    ASSERT_TRUE(result && result->approved && result->macPublicKey);
    const auto challenge = viewer.next<AuthChallenge>();
    ASSERT_TRUE(challenge && challenge->hostProof);
    const Bytes shared = *key.sharedSecret(*result->macPublicKey);
    EXPECT_TRUE(DeviceAuth::verifyHost(shared, *hello.viewerNonce, challenge->nonce, *challenge->hostProof));
    viewer.send(AuthResponse{DeviceAuth::response(*DeviceAuth::deriveKey(shared), challenge->nonce)});
    const auto ack = viewer.next<HelloAck>();
    ASSERT_TRUE(ack && ack->mediaToken);
    EXPECT_EQ(ack->screenWidth, 1280);

    LoopbackViewer media(host_->port(), kCode);
    media.send(WireFrame{WireKind::mediaHello, *ack->mediaToken}.encoded());
    bool attached = false;
    for (int i = 0; i < 500 && !attached; ++i) {
        host_->server()->queue()->sync([&] { attached = host_->server()->session() && host_->server()->session()->mediaConnection(); });
        if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(attached);

    viewer.send(Heartbeat{});
    EXPECT_TRUE(viewer.next<Heartbeat>());
    EXPECT_TRUE(viewer.next<CaptureAlive>());

    viewer.send(ViewerExit::disconnected);
    EXPECT_TRUE(viewer.waitEnded());
    EXPECT_TRUE(media.waitEnded());
    std::optional<CaseControlEnd> reason;
    host_->server()->queue()->sync([&] { reason = host_->server()->session()->closeReason(); });
    EXPECT_EQ(reason, CaseControlEnd::viewerStop);
}

TEST_F(AgentServerLoopback, AQuicMediaRouteCarriesTheVideoOnceItsTokenIsPresented) {
    auto key = *Crypto::P256PrivateKey::generate();
    LoopbackViewer viewer(host_->port(), kCode);
    Hello hello;
    hello.deviceName = "QUIC Viewer";
    hello.protocolVersion = 1;
    hello.deviceID = "QUIC-VIEWER";
    hello.features = std::vector<std::string>{"quic", "viewerExit1"};
    viewer.send(hello);
    ASSERT_TRUE(viewer.next<PairRequired>());
    viewer.send(Enroll{hello.deviceID, hello.deviceName, key.publicKeyRaw()});
    const auto result = viewer.next<EnrollResult>();
    const auto challenge = viewer.next<AuthChallenge>();
    ASSERT_TRUE(result && result->macPublicKey && challenge);
    const Bytes shared = *key.sharedSecret(*result->macPublicKey);
    viewer.send(AuthResponse{DeviceAuth::response(*DeviceAuth::deriveKey(shared), challenge->nonce)});
    const auto ack = viewer.next<HelloAck>();
    ASSERT_TRUE(ack && ack->mediaToken);
    // The listener was started by the hello and is ready long before the approval came back.
    ASSERT_TRUE(ack->quicPort);
    EXPECT_EQ(ack->features, std::optional<std::vector<std::string>>(std::vector<std::string>{"quic", "viewerExit1"}));

    QuicTesting::Client quic(*ack->quicPort, Pairing::quicListenerParameters(kCode).presharedKey, "orvane-m1");
    ASSERT_TRUE(quic.handshake());
    quic.write(WireFrame{WireKind::mediaHello, *ack->mediaToken}.encoded());
    auto routeIsQuic = [&] {
        bool yes = false;
        host_->server()->queue()->sync([&] {
            const auto session = host_->server()->session();
            yes = session && session->quicMediaConnection() && session->videoRoute() == session->quicMediaConnection();
        });
        return yes;
    };
    EXPECT_TRUE(quic.runUntil(routeIsQuic));

    // The viewer leaves: the host closes the QUIC connection with the session.
    viewer.send(ViewerExit::disconnected);
    EXPECT_TRUE(viewer.waitEnded());
    EXPECT_TRUE(quic.runUntil([&] { return quic.closedByPeer(); }) || quic.closedByPeer());
}

TEST_F(AgentServerLoopback, WrongCodeHandshakesLockTheSourceOut) {
    for (int i = 0; i < 5; ++i) {
        LoopbackViewer wrong(host_->port(), "111111");
        EXPECT_TRUE(wrong.waitEnded());
    }
    bool locked = false;
    for (int i = 0; i < 200 && !locked; ++i) {
        host_->server()->queue()->sync([&] { locked = host_->server()->lockout().isLocked("127.0.0.1", host_->server()->queue()->now()); });
        if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(locked);
    // While locked even the right code is turned away before its handshake.
    LoopbackViewer right(host_->port(), kCode);
    Hello hello;
    hello.deviceName = "x";
    hello.deviceID = "X";
    right.send(hello);
    EXPECT_TRUE(right.waitEnded());
    EXPECT_FALSE(right.next<ServerHello>(std::chrono::seconds(1)));
}
