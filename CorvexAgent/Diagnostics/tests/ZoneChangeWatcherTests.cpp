#include "CorvexAgent/Diagnostics/ZoneChangeWatcher.h"

#include "Platform/Core/AtomicFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unistd.h>

TEST(ZoneChangeWatcherTest, ReplacingTheZoneLinkCallsTheHandler) {
    char tmpl[] = "/tmp/orvane-zone-XXXXXX";
    const std::string folder = ::mkdtemp(tmpl);
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    auto watcher = ZoneChangeWatcher::start(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            ++calls;
            changed.notify_all();
        },
        folder);
    ASSERT_TRUE(watcher);

    ASSERT_TRUE(AtomicFile::write(folder + "/unrelated", "x"));
    // The way the date settings switch zones: a new link moved over the old one.
    ASSERT_EQ(::symlink("/usr/share/zoneinfo/America/New_York", (folder + "/localtime.new").c_str()), 0);
    std::filesystem::rename(folder + "/localtime.new", folder + "/localtime");
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return calls > 0; }));
    }
    watcher.reset();  // stops and joins the thread
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(ZoneChangeWatcher::start([] {}, folder));
}
