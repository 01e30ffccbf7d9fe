#include "CorvexKit/ViewerReports.h"

#include "CorvexKit/ControlMessage.h"
#include "Platform/Fake/FakeConnection.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

namespace {

ViewerFaultSummary summary(int64_t link) {
    return ViewerFaultSummaries::make(ViewerFault::firstFrame, ViewerFaultStage::awaitingFrame,
                                      ViewerFaultRoute::bonjour, 2, link);
}

TEST(ViewerFaultSummaries, MakeClampsAndValidityBounds) {
    const ViewerFaultSummary s = ViewerFaultSummaries::make(ViewerFault::transport, ViewerFaultStage::streaming,
                                                            ViewerFaultRoute::direct, 99, 7);
    EXPECT_EQ(s.retries, 63);
    EXPECT_EQ(s.age, 0);
    EXPECT_TRUE(ViewerFaultSummaries::isValid(s));
    EXPECT_EQ(ViewerFaultSummaries::make(ViewerFault::busy, ViewerFaultStage::dialing, ViewerFaultRoute::unknown, -4, 0)
                  .retries,
              0);

    struct Case { int64_t age, retries, link; bool valid; };
    const Case cases[] = {{300, 63, 2147483647, true}, {301, 0, 0, false},     {-1, 0, 0, false},
                          {0, 64, 0, false},           {0, 0, -1, false},      {0, 0, 2147483648, false},
                          {0, 0, 0, true}};
    for (const Case& c : cases) {
        ViewerFaultSummary v = s;
        v.age = c.age;
        v.retries = c.retries;
        v.link = c.link;
        EXPECT_EQ(ViewerFaultSummaries::isValid(v), c.valid) << c.age << " " << c.retries << " " << c.link;
    }
}

TEST(ViewerFaultOutbox, KeepsEightHostsAndPrefersLinkedReports) {
    ViewerFaultOutbox box;
    for (int i = 0; i < 8; ++i) box.record(summary(1), "host" + std::to_string(i), 10.0 + i);
    box.record(summary(1), "host3", 30);  // replaces its own entry only
    EXPECT_EQ(box.entries.size(), 8u);
    box.record(summary(1), "host8", 31);  // evicts the oldest (host0)
    EXPECT_EQ(box.entries.size(), 8u);
    EXPECT_FALSE(box.entries.count("host0"));
    EXPECT_TRUE(box.entries.count("host8"));

    ViewerFaultOutbox links;
    links.record(summary(5), "h", 0);
    links.record(summary(0), "h", 1);
    EXPECT_EQ(links.entries.at("h").summary.link, 5);
    links.record(summary(9), "h", 2);
    EXPECT_EQ(links.entries.at("h").summary.link, 9);

    ViewerFaultSummary invalid = summary(1);
    invalid.age = 400;
    links.record(invalid, "other", 3);
    links.record(summary(1), "", 3);
    EXPECT_EQ(links.entries.size(), 1u);
}

TEST(ViewerFaultOutbox, TakeOnlyForVerifiedRequestingHostsWithinFiveMinutes) {
    ViewerFaultOutbox box;
    box.record(summary(77), "h", 100.0);
    EXPECT_EQ(box.take("h", false, true, 150), std::nullopt);
    EXPECT_EQ(box.take("h", true, false, 150), std::nullopt);
    const auto taken = box.take("h", true, true, 220.7);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->age, 120);
    EXPECT_EQ(taken->link, 77);
    EXPECT_EQ(box.take("h", true, true, 221), std::nullopt);

    box.record(summary(77), "h", 100.0);
    EXPECT_EQ(box.take("h", true, true, 401), std::nullopt);  // expired
    box.record(summary(77), "h", 500.0);
    EXPECT_EQ(box.take("h", true, true, 499), std::nullopt);  // stamped in the future: dropped
    EXPECT_TRUE(box.entries.empty());
}

class ViewerExitTest : public ::testing::Test {
protected:
    ManualLoop loop_;
    DispatchQueuePtr viewerQueue_ = loop_.makeQueue("orvane.viewer.net");
    DispatchQueuePtr hostQueue_ = loop_.makeQueue("corvex.server");
};

TEST_F(ViewerExitTest, SendsExitAsLastMessageThenCancels) {
    FakeConnection::Pair pair = FakeConnection::makePair();
    pair.client->start(viewerQueue_);
    pair.server->start(hostQueue_);
    loop_.runReady();

    ViewerExits::finish(ViewerExit::suspended, pair.client, viewerQueue_);
    loop_.runReady();
    ASSERT_EQ(pair.client->sentMessages().size(), 1u);
    EXPECT_EQ(pair.client->sentMessages()[0], *ControlMessage(ViewerExit::suspended).encodedFrame());
    EXPECT_EQ(pair.client->state().kind, ConnectionState::cancelled);
}

TEST_F(ViewerExitTest, PeerThatNeverReadsIsCutOffAfterHalfASecond) {
    FakeConnection::Pair pair = FakeConnection::makePair();
    pair.client->setHoldSendCompletions(true);
    pair.client->start(viewerQueue_);
    pair.server->start(hostQueue_);
    loop_.runReady();

    ViewerExits::finish(ViewerExit::disconnected, pair.client, viewerQueue_);
    loop_.advance(0.49);
    EXPECT_EQ(pair.client->state().kind, ConnectionState::ready);
    loop_.advance(0.02);
    EXPECT_EQ(pair.client->state().kind, ConnectionState::cancelled);
}

}  // namespace
