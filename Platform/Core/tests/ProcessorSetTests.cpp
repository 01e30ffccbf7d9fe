#include "Platform/Core/ProcessorSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <thread>

namespace {

bool pinCallingThread(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

TEST(ProcessorSet, CountsTheProcessorsThisThreadMayUseNotTheMachines) {
    const std::vector<int> all = ProcessorSet::usable();
    ASSERT_FALSE(all.empty());
    std::vector<int> seen;
    int count = 0;
    // A thread of its own, so the test's other threads keep their processors.
    std::thread([&] {
        if (!pinCallingThread({all.front()})) return;
        seen = ProcessorSet::usable();
        count = ProcessorSet::usableCount();
    }).join();
    EXPECT_EQ(seen, std::vector<int>{all.front()});
    EXPECT_EQ(count, 1);
}

TEST(ProcessorSet, ThreadsThatWidenedTheirOwnProcessorsAreNarrowedBack) {
    const std::vector<int> all = ProcessorSet::usable();
    if (all.size() < 2) GTEST_SKIP() << "needs two processors";
    std::mutex mutex;
    std::condition_variable changed;
    bool widened = false, done = false;
    std::vector<int> after;
    // A library's worker that sets itself to every processor.
    std::thread worker([&] {
        (void)pinCallingThread(all);
        std::unique_lock lock(mutex);
        widened = true;
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
        after = ProcessorSet::usable();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return widened; });
    }
    EXPECT_GE(ProcessorSet::confineThreads({all.back()}), 1);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    worker.join();
    EXPECT_EQ(after, std::vector<int>{all.back()});
    // This thread was narrowed too; give it its processors back for the tests after this one.
    ASSERT_TRUE(pinCallingThread(all));
    EXPECT_EQ(ProcessorSet::confineThreads({}), 0);
}
