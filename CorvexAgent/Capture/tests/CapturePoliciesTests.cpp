// The pure rules of the capture side: bitrate peak, the send window's gate and the retry budget.

#include "CorvexAgent/Capture/CaptureRecoveryPolicy.h"
#include "CorvexAgent/Capture/EncoderBitrate.h"
#include "CorvexAgent/Capture/VideoSendWindow.h"

#include <gtest/gtest.h>

#include <string>

TEST(EncoderBitrate, PeakAndRefinementRates) {
    struct Case {
        double average, budget;
        int64_t peak;
        double refinement;
    } cases[] = {
        {15, 20, 3'750'000, 27},     // budget caps the peak: refinement = min(27, 30)
        {15, 100, 11'250'000, 27},   // the 60 Mbit/s floor applies
        {60, 100, 14'062'500, 108},  // 1.25 × 60 = 75 Mbit/s
        {40, 45, 8'437'500, 67.5},   // refinement held to 1.5 × the 45 Mbit/s peak rate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.average) + "/" + std::to_string(c.budget));
        const EncoderBitrate rate{c.average, c.budget};
        EXPECT_EQ(rate.peakBytesPerSecond(), c.peak);
        EXPECT_DOUBLE_EQ(rate.refinementMbps(), c.refinement);
    }
}

TEST(VideoSendWindow, LimitFollowsFrameRate) {
    const std::pair<int, int> cases[] = {{0, 4}, {30, 4}, {60, 4}, {75, 5}, {90, 6}, {120, 8}, {240, 8}};
    for (auto [fps, limit] : cases) EXPECT_EQ(VideoSendWindow::limitForFrameRate(fps), limit) << fps;

    VideoSendWindow window(1);
    window.resetForCaptureStart(120);
    EXPECT_EQ(window.limit, 8);
    EXPECT_FALSE(window.begin(false)) << "a capture start waits for its key frame";
    EXPECT_TRUE(window.begin(true));
}

TEST(VideoSendWindow, FullRouteRefusesUntilAKeyFramePasses) {
    VideoSendWindow window(1);
    std::vector<VideoSendWindow::Ticket> tickets;
    for (int i = 0; i < 4; ++i) tickets.push_back(*window.begin(i == 0));
    EXPECT_FALSE(window.begin(false));
    EXPECT_TRUE(window.needsKeyframe);

    EXPECT_FALSE(window.takeRecoveryKeyframeRequest(10)) << "no room, no request";
    EXPECT_TRUE(window.complete(tickets[0]));
    EXPECT_FALSE(window.begin(false)) << "deltas stay refused after slots free up";
    EXPECT_TRUE(window.takeRecoveryKeyframeRequest(10));
    EXPECT_FALSE(window.takeRecoveryKeyframeRequest(10.5)) << "one request while its key frame may still come";

    // A key frame refused for lack of room leaves the deltas refused until one passes.
    ASSERT_TRUE(window.begin(true));
    EXPECT_FALSE(window.begin(true));
    EXPECT_TRUE(window.needsKeyframe);
    window.complete(tickets[1]);
    EXPECT_TRUE(window.begin(true));
    EXPECT_FALSE(window.needsKeyframe);
    EXPECT_FALSE(window.begin(false)) << "route full again";
}

TEST(VideoSendWindow, AKeyFrameRefusedForLackOfRoomIsAskedForAgainAtOnce) {
    // The request was made while the route had room; the frame rate then fell, the session sized the
    // window anew, and the key frame answering the request found the route full.
    VideoSendWindow window(1);
    window.resetForCaptureStart(120);
    std::vector<VideoSendWindow::Ticket> tickets;
    for (int i = 0; i < 8; ++i) tickets.push_back(*window.begin(i == 0));
    EXPECT_FALSE(window.begin(false));
    window.complete(tickets[0]);
    ASSERT_TRUE(window.takeRecoveryKeyframeRequest(10));

    window.limit = VideoSendWindow::limitForFrameRate(30);
    EXPECT_FALSE(window.begin(true)) << "7 frames in flight, room for 4";
    for (int i = 1; i < 5; ++i) window.complete(tickets[i]);
    EXPECT_TRUE(window.takeRecoveryKeyframeRequest(10.1)) << "the refused key frame is asked for again, not a second later";
}

TEST(VideoSendWindow, ARequestWhoseKeyFrameNeverCameIsMadeAgain) {
    // The key frame asked for was lost on the way (the session could not send it, or the encoder it
    // reached was being replaced): the deltas stay refused, so the window must ask again rather than
    // wait for the encoder's periodic key frame.
    VideoSendWindow window(1);
    window.resetForCaptureStart(60);
    EXPECT_FALSE(window.begin(false));
    EXPECT_TRUE(window.takeRecoveryKeyframeRequest(100.0));
    double now = 100.0;
    int requests = 1;
    for (int frame = 0; frame < 150; ++frame) {  // two and a half seconds of deltas at 60 frames per second
        now += 1.0 / 60;
        EXPECT_FALSE(window.begin(false));
        requests += window.takeRecoveryKeyframeRequest(now);
    }
    EXPECT_EQ(requests, 3) << "once a second while no key frame arrives";
    ASSERT_TRUE(window.begin(true));
    EXPECT_FALSE(window.takeRecoveryKeyframeRequest(now + 5)) << "nothing more once a key frame passed";
    EXPECT_TRUE(window.begin(false));
}

TEST(VideoSendWindow, RouteChangeStartsANewRevision) {
    VideoSendWindow window(1);
    auto oldTicket = *window.begin(true);
    auto oldTicket2 = *window.begin(false);
    window.setRoute(2);
    EXPECT_EQ(window.revision, 1);
    EXPECT_TRUE(window.needsKeyframe);
    EXPECT_EQ(window.pendingOn(2), 0);
    window.setRoute(2);
    EXPECT_EQ(window.revision, 1) << "the same route changes nothing";

    auto newTicket = *window.begin(true);
    EXPECT_FALSE(window.complete(oldTicket));
    EXPECT_EQ(window.pendingOn(1), 1);
    EXPECT_FALSE(window.complete(oldTicket2));
    EXPECT_EQ(window.pending.count(1), 0u);
    // Completed twice or for an unknown route: never below zero, never re-inserted.
    EXPECT_FALSE(window.complete(oldTicket2));
    EXPECT_FALSE(window.complete({99, 0}));
    EXPECT_EQ(window.pending.count(1), 0u);
    EXPECT_EQ(window.pending.count(99), 0u);
    EXPECT_TRUE(window.complete(newTicket));
    EXPECT_TRUE(window.pending.empty());
}

TEST(CaptureRecoveryPolicy, RetryDelaysFitBeforeTheDeadline) {
    CaptureRecoveryPolicy policy;
    EXPECT_FALSE(policy.nextRetryDelay(0)) << "no budget open";
    policy.openBudgetIfNeeded(100);
    EXPECT_EQ(*policy.deadline, 106);
    policy.openBudgetIfNeeded(103);
    EXPECT_EQ(*policy.deadline, 106) << "an open budget stays";

    EXPECT_EQ(policy.nextRetryDelay(100), 0.25);
    EXPECT_EQ(policy.nextRetryDelay(100.25), 0.5);
    EXPECT_EQ(policy.nextRetryDelay(101), 1.0);
    EXPECT_EQ(policy.nextRetryDelay(102), 1.0);
    EXPECT_EQ(policy.retryCount, 4);
    EXPECT_FALSE(policy.nextRetryDelay(105)) << "1 s left is not strictly more than 1 s";
    EXPECT_EQ(policy.retryCount, 4);
    EXPECT_FALSE(policy.nextRetryDelay(106));

    CaptureRecoveryPolicy fresh;
    fresh.openBudgetIfNeeded(0);
    EXPECT_EQ(fresh.nextRetryDelay(5.7), 0.25) << "0.3 s left";
    CaptureRecoveryPolicy late;
    late.openBudgetIfNeeded(0);
    EXPECT_FALSE(late.nextRetryDelay(5.8)) << "0.2 s left";
    EXPECT_EQ(late.retryCount, 0);

    late.closeBudgetOnAcceptedFrame();
    EXPECT_FALSE(late.deadline);
    EXPECT_TRUE(late.hasProducedFrame);
    late.openBudgetIfNeeded(50);
    EXPECT_EQ(*late.deadline, 60) << "a lost capture gets 10 s";
}

TEST(CaptureRecoveryPolicy, DispositionTable) {
    using D = CaptureRecoveryPolicy::FailureDisposition;
    const std::pair<int, D> table[] = {
        {-3801, D::permissionDenied}, {-3802, D::retry}, {-3803, D::fatal}, {-3804, D::fatal},
        {-3805, D::retry},  {-3806, D::fatal}, {-3807, D::fatal}, {-3808, D::fatal},
        {-3809, D::fatal},  {-3810, D::fatal}, {-3811, D::retry}, {-3812, D::fatal},
        {-3813, D::retry},  {-3814, D::retry}, {-3815, D::retry}, {-3816, D::fatal},
        {-3817, D::userStopped}, {-3818, D::fatal}, {-3820, D::fatal}, {-3821, D::retry},
        {-3800, D::fatal},  {0, D::fatal},
    };
    for (auto [code, expected] : table) {
        EXPECT_EQ(CaptureRecoveryPolicy::disposition({CaptureStreamError::kDomain, code, ""}), expected) << code;
    }
    EXPECT_EQ(CaptureRecoveryPolicy::disposition({"other.domain", -3801, ""}), D::fatal);
    // Our backends' own failures keep their meaning.
    EXPECT_EQ(CaptureRecoveryPolicy::disposition(CaptureStreamError::make(CaptureStreamCode::noCaptureSource, "gone")),
              D::retry);
    EXPECT_EQ(CaptureRecoveryPolicy::disposition(
                  CaptureStreamError::make(CaptureStreamCode::applicationConnectionInvalid, "X connection lost")),
              D::fatal);
}
