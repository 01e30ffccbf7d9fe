#include "Platform/Core/DispatchQueue.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

TEST(ManualLoop, RunsBlocksInPostingOrderAndDelaysOnTheFakeClock) {
    ManualLoop loop;
    auto queue = loop.makeQueue("test.serial");
    std::vector<int> order;
    queue->asyncAfter(2.0, [&] { order.push_back(3); });
    queue->async([&] { order.push_back(1); });
    queue->async([&] { order.push_back(2); });
    loop.runReady();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    loop.advance(1.999);
    EXPECT_EQ(order.size(), 2u);
    loop.advance(0.001);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_DOUBLE_EQ(queue->now(), 1002.0);
}

TEST(ManualLoop, CancelledWorkItemNeverRuns) {
    ManualLoop loop;
    auto queue = loop.makeQueue("test.cancel");
    bool ran = false;
    auto item = queue->asyncAfter(1.0, [&] { ran = true; });
    item->cancel();
    loop.advance(5);
    EXPECT_FALSE(ran);
    EXPECT_EQ(loop.pending(), 0u);
}

TEST(ManualLoop, InterleavesQueuesByDueTimeAndTracksTheCurrentQueue) {
    ManualLoop loop;
    auto a = loop.makeQueue("a");
    auto b = loop.makeQueue("b");
    std::vector<std::string> order;
    a->asyncAfter(2, [&] { order.push_back("a2"); EXPECT_TRUE(a->isCurrent()); EXPECT_FALSE(b->isCurrent()); });
    b->asyncAfter(1, [&] {
        order.push_back("b1");
        a->asyncAfter(0.5, [&] { order.push_back("a1.5"); });
    });
    loop.advance(3);
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "a1.5", "a2"}));
    EXPECT_FALSE(a->isCurrent());
}

// The pattern every owner uses for delayed work: hold the owner weakly, do nothing once it is gone.
TEST(ManualLoop, WorkWhoseOwnerIsGoneDoesNothing) {
    struct Owner {
        int fired = 0;
    };
    ManualLoop loop;
    auto queue = loop.makeQueue("test.owner");
    int* observed = nullptr;
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = owner;
    queue->asyncAfter(1, [weak, &observed] {
        if (auto strong = weak.lock()) observed = &strong->fired;
    });
    auto safety = TaskSafety::make();
    bool safetyRan = false;
    queue->async([safety, &safetyRan] {
        if (safety->alive()) safetyRan = true;
    });
    safety->close();
    owner.reset();
    loop.advance(2);
    EXPECT_EQ(observed, nullptr);
    EXPECT_FALSE(safetyRan);
}

TEST(DispatchQueue, StrandRunsSeriallyInOrder) {
    auto queue = DispatchQueue::create("test.strand");
    std::vector<int> seen;
    std::atomic<int> concurrent{0};
    bool overlap = false;
    for (int i = 0; i < 1000; ++i) {
        queue->async([&, i] {
            if (concurrent.fetch_add(1) != 0) overlap = true;
            seen.push_back(i);
            concurrent.fetch_sub(1);
        });
    }
    queue->sync([] {});
    EXPECT_FALSE(overlap);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[size_t(i)], i);
}

TEST(DispatchQueue, SyncOnItsOwnQueueRunsInlineInsteadOfDeadlocking) {
    auto queue = DispatchQueue::create("test.reentrant");
    bool inner = false;
    bool current = false;
    queue->sync([&] {
        current = queue->isCurrent();
        queue->sync([&] { inner = true; });
    });
    EXPECT_TRUE(current);
    EXPECT_TRUE(inner);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchQueue, CancelledAsyncAfterDoesNotRun) {
    auto queue = DispatchQueue::create("test.timer");
    std::atomic<bool> cancelledRan{false};
    std::promise<void> fired;
    auto item = queue->asyncAfter(0.05, [&] { cancelledRan = true; });
    item->cancel();
    queue->asyncAfter(0.1, [&] { fired.set_value(); });
    fired.get_future().wait();
    EXPECT_FALSE(cancelledRan.load());
}
