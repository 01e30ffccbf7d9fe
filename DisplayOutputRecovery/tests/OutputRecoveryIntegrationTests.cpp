// The helper against Xorg with the dummy driver (scripts/services/xorgdummy.sh): three physical outputs
// and our virtual display, switched off under the journal and brought back, also by a fresh helper
// after the first one was killed mid-watch.
//
//   +--------+--------+--------+--------+
//   | DUMMY0 | DUMMY1 | DUMMY2 |  ours  |   1920x1080 each but DUMMY2, which shows the second of its
//   +--------+--------+--------+--------+   two modes (1280x1024) and must come back in it; DUMMY0 primary

#include "DisplayOutputRecovery/OutputJournal.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/RandROutputDriver.h"
#include "DisplayOutputRecovery/tests/HelperProcess.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"
#include "DisplayOutputRecovery/tests/OwnDummyServer.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace OutputTestSupport;

namespace {

const std::string kBundle = OutputWatchdog::kAgentBundleID;
// A stuck X server ends the test binary (SIGALRM) instead of stalling ctest.
constexpr unsigned kWatchdogSeconds = 90;

class DummyOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("ORVANE_TEST_DUMMY_DISPLAY");
        if (!display || !*display) {
            GTEST_SKIP() << "ORVANE_TEST_DUMMY_DISPLAY is not set: Xorg with the dummy driver did not start "
                            "(scripts/services/xorgdummy.sh); output recovery on X skipped";
        }
        display_ = display;
        ::alarm(kWatchdogSeconds);
        // The dummy outputs other than DUMMY0 have no modes until given one.
        xrandr("--addmode DUMMY1 1920x1080", true);
        xrandr("--addmode DUMMY2 1920x1080", true);
        xrandr("--addmode DUMMY2 1280x1024", true);
        ASSERT_TRUE(xrandr("--output DUMMY0 --mode 1920x1080 --pos 0x0 --primary --output DUMMY1 --mode 1920x1080 "
                           "--pos 1920x0 --output DUMMY2 --mode 1280x1024 --pos 3840x0"));
        displays_ = DisplaySystem::create(display_);
        ASSERT_TRUE(displays_) << "no RandR 1.5 on " << display_;
        factory_ = [this] { return std::make_shared<RandROutputDriver>(std::shared_ptr<DisplaySystem>(displays_)); };
    }
    void TearDown() override {
        displays_.reset();  // removes our virtual display
        if (!display_.empty()) xrandr("--output DUMMY1 --off --output DUMMY2 --off --output DUMMY0 --primary", true);
        ::alarm(0);
    }

    bool xrandr(const std::string& arguments, bool mayFail = false) {
        const std::string command = "timeout 10 xrandr -d " + display_ + " " + arguments + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        if (status != 0 && !mayFail) ADD_FAILURE() << "failed: " << command;
        return status == 0;
    }

    HelperProcess start(const std::vector<std::string>& arguments) {
        return HelperProcess(arguments, {{"DISPLAY", display_}, {"XDG_DATA_HOME", tmp.path()}});
    }

    std::vector<DisplayDescription> active() { return displays_->activeDisplays().value_or(std::vector<DisplayDescription>{}); }

    // The three outputs back where they were, DUMMY0 main, and ours still on but out of their way.
    void expectRestored(DisplayID ours) {
        const auto now = active();
        ASSERT_EQ(now.size(), 4u);
        for (const auto& d : now) {
            if (d.id == ours) {
                EXPECT_GE(d.bounds.x, 5120);
                continue;
            }
            const auto recorded = layout_.find(d.uuid);
            ASSERT_NE(recorded, layout_.end()) << d.connector;
            EXPECT_EQ(d.bounds.x, int(recorded->second.x)) << d.connector;
            EXPECT_EQ(d.bounds.y, int(recorded->second.y)) << d.connector;
            EXPECT_EQ(d.main, d.connector == "DUMMY0");
            EXPECT_EQ(d.pixelWidth, d.connector == "DUMMY2" ? 1280 : 1920) << d.connector;
        }
        EXPECT_FALSE(std::filesystem::exists(tmp / kBundle + "/" + OutputJournal::kFileName));
    }

    // Takes the layout, adds our virtual display and starts a watching helper that confirmed "A".
    DisplayID watch(std::optional<HelperProcess>& helper) {
        layout_ = OutputWatchdog::physicalLayoutSnapshot(factory_);
        EXPECT_EQ(layout_.size(), 3u);
        VirtualDisplaySpec request;
        request.name = "Orvane";
        request.serial = 0x5eed;
        const auto ours = displays_->createVirtualDisplay(request);
        EXPECT_TRUE(ours);
        if (!ours) return 0;
        helper.emplace(std::vector<std::string>{"watch", kBundle, OutputRequest(*ours, layout_).toArgument()},
                       std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display_},
                                                                        {"XDG_DATA_HOME", tmp.path()}});
        EXPECT_EQ(helper->nextStatus(), 'A');
        const auto now = active();
        EXPECT_EQ(now.size(), 1u);
        EXPECT_TRUE(OutputWatchdog::ownsOnlyActiveDisplay(*ours, factory_));
        return *ours;
    }

    TempDir tmp;
    std::string display_;
    std::shared_ptr<DisplaySystem> displays_;
    OutputDriverFactory factory_;
    std::map<std::string, OutputPoint> layout_;
};

}  // namespace

TEST_F(DummyOutputs, WatchSwitchesOffAndTheReleasedTokenRestores) {
    std::optional<HelperProcess> helper;
    const DisplayID ours = watch(helper);
    ASSERT_NE(ours, 0u);
    helper->releaseToken();
    EXPECT_EQ(helper->remainingStatuses(), "R");
    EXPECT_EQ(helper->exitStatus(), 0);
    expectRestored(ours);
}

TEST_F(DummyOutputs, RecoverFinishesAfterTheWatcherWasKilled) {
    std::optional<HelperProcess> helper;
    const DisplayID ours = watch(helper);
    ASSERT_NE(ours, 0u);
    helper->kill();
    EXPECT_EQ(active().size(), 1u);
    EXPECT_TRUE(OutputWatchdog::pending(kBundle) || std::filesystem::exists(tmp / kBundle));

    HelperProcess recover = start({"recover", kBundle});
    const std::string statuses = recover.remainingStatuses();
    EXPECT_TRUE(statuses == "R" || statuses == "HR") << statuses;
    EXPECT_EQ(recover.exitStatus(), 0);
    expectRestored(ours);
}

// The X server ends while the outputs are off (a log-out) and a new one starts on the same display:
// the helper reaches the new server, brings the outputs back, clears its journal and ends, so the lock
// is free for the next switch-off. The server is this test's own, restarted by it.
//
//   +--------+--------+--------+
//   | DUMMY0 | DUMMY1 |  ours  |   1920x1080 each, DUMMY0 primary; the new server starts with
//   +--------+--------+--------+   DUMMY0 alone (2048x1536), DUMMY1 connected but off
TEST(RestartedServer, TheHelperReachesTheNewServerAndRestoresTheOutputs) {
    if (OwnDummyServer::program().empty()) GTEST_SKIP() << "Xorg or its dummy driver is not installed";
    ::alarm(kWatchdogSeconds);
    TempDir tmp;
    OwnDummyServer server;
    ASSERT_TRUE(server.start(tmp / "xorg-first.log"));
    const std::string display = server.display();
    const auto xrandr = [&](const std::string& arguments) {
        return std::system(("timeout 10 xrandr -d " + display + " " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    };
    ASSERT_TRUE(xrandr("--addmode DUMMY1 1920x1080"));
    ASSERT_TRUE(xrandr("--output DUMMY0 --mode 1920x1080 --pos 0x0 --primary --output DUMMY1 --mode 1920x1080 "
                       "--pos 1920x0"));
    std::shared_ptr<DisplaySystem> first = DisplaySystem::create(display);
    ASSERT_TRUE(first);
    const OutputDriverFactory onFirst = [&] { return std::make_shared<RandROutputDriver>(first); };
    const auto layout = OutputWatchdog::physicalLayoutSnapshot(onFirst);
    ASSERT_EQ(layout.size(), 2u);
    VirtualDisplaySpec request;
    request.name = "Orvane";
    request.serial = 0x5eed;
    const auto ours = first->createVirtualDisplay(request);
    ASSERT_TRUE(ours);
    const std::vector<std::pair<std::string, std::string>> environment{{"DISPLAY", display},
                                                                       {"XDG_DATA_HOME", tmp.path()}};
    HelperProcess helper({"watch", kBundle, OutputRequest(*ours, layout).toArgument()}, environment);
    ASSERT_EQ(helper.nextStatus(), 'A');

    server.stop();
    first.reset();
    helper.releaseToken();  // the agent ends with its session
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the helper meets the dead connection
    helper.pause();
    ASSERT_TRUE(server.start(tmp / "xorg-second.log"));
    ASSERT_EQ(server.display(), display);
    // The second monitor is plugged in but off. (The dummy driver reports an output connected only
    // once it has been driven; a real monitor is connected from the start.)
    ASSERT_TRUE(xrandr("--addmode DUMMY1 1920x1080"));
    ASSERT_TRUE(xrandr("--output DUMMY1 --mode 1920x1080 --pos 2048x0"));
    ASSERT_TRUE(xrandr("--output DUMMY1 --off"));
    helper.resume();

    const std::string statuses = helper.remainingStatuses();
    ASSERT_TRUE(statuses == "R" || statuses == "HR") << statuses;  // else the helper still runs
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_FALSE(std::filesystem::exists(tmp / kBundle + "/" + OutputJournal::kFileName));
    OutputJournal journal(tmp / kBundle);
    EXPECT_TRUE(journal.lock());

    const auto second = DisplaySystem::create(display);
    ASSERT_TRUE(second);
    const auto now = second->activeDisplays();
    ASSERT_TRUE(now);
    ASSERT_EQ(now->size(), 2u);
    for (const auto& d : *now) {
        const auto recorded = layout.find(d.uuid);
        ASSERT_NE(recorded, layout.end()) << d.connector;
        EXPECT_EQ(d.bounds.x, int(recorded->second.x)) << d.connector;
        EXPECT_EQ(d.main, d.connector == "DUMMY0");
    }
    ::alarm(0);
}
