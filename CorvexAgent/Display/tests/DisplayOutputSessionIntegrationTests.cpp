// The switch-off client with the real helper on Xorg with the dummy driver: two physical outputs go off
// behind our virtual display and come back when the agent side lets go of the lifetime token, by a
// restore or by simply going away.
//
//   +--------+--------+--------+
//   | DUMMY0 | DUMMY1 |  ours  |   1920x1080 each, DUMMY0 primary
//   +--------+--------+--------+

#include "CorvexAgent/Display/DisplayOutputSession.h"
#include "DisplayOutputRecovery/OutputJournal.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/RandROutputDriver.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"
#include "Platform/X11/DisplaySystem.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace OutputTestSupport;

namespace {

const std::string kBundle = OutputWatchdog::kAgentBundleID;
constexpr unsigned kWatchdogSeconds = 90;  // a stuck X server ends the binary instead of stalling ctest

class DummySwitchOff : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("ORVANE_TEST_DUMMY_DISPLAY");
        ASSERT_TRUE(display && *display) << "ORVANE_TEST_DUMMY_DISPLAY is not set: scripts/test starts Xorg with the "
                                            "dummy driver (scripts/services/xorgdummy.sh)";
        display_ = display;
        ::alarm(kWatchdogSeconds);
        xrandr("--addmode DUMMY1 1920x1080", true);
        ASSERT_TRUE(xrandr("--output DUMMY0 --mode 1920x1080 --pos 0x0 --primary --output DUMMY1 --mode 1920x1080 "
                           "--pos 1920x0 --output DUMMY2 --off"));
        displays_ = DisplaySystem::create(display_);
        ASSERT_TRUE(displays_) << "no RandR 1.5 on " << display_;
        factory_ = [this] { return std::make_shared<RandROutputDriver>(std::shared_ptr<DisplaySystem>(displays_)); };

        DisplayOutputSession::Environment env;
        env.helperPath = ORVANE_WATCHDOG_PATH;
        env.bundleID = kBundle;
        env.mainQueue = main_;
        env.pending = [this](const std::string& bundle) { return std::filesystem::exists(journal(bundle)); };
        env.ownsOnlyActiveDisplay = [this](uint32_t id) { return OutputWatchdog::ownsOnlyActiveDisplay(id, factory_); };
        env.hasVisibleOwnedMain = [this](const std::string& bundle) {
            return OutputWatchdog::hasVisibleOwnedMain(bundle, tmp_.path(), factory_);
        };
        env.helperEnvironment = {{"DISPLAY", display_}, {"XDG_DATA_HOME", tmp_.path()}};
        session_ = DisplayOutputSession::create(env);
    }
    void TearDown() override {
        if (session_) {
            main_->sync([this] {
                if (!session_->restoreOutputs() && session_->awaitWorkerExit(10000)) {
                    [[maybe_unused]] const bool back = session_->restoreOutputs();
                }
            });
        }
        session_.reset();
        displays_.reset();
        if (!display_.empty()) xrandr("--output DUMMY1 --off --output DUMMY0 --primary", true);
        ::alarm(0);
    }

    std::string journal(const std::string& bundle) const { return tmp_ / bundle + "/" + OutputJournal::kFileName; }
    bool xrandr(const std::string& arguments, bool mayFail = false) {
        const std::string command = "timeout 10 xrandr -d " + display_ + " " + arguments + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        if (status != 0 && !mayFail) ADD_FAILURE() << "failed: " << command;
        return status == 0;
    }
    std::vector<DisplayDescription> active() {
        return displays_->activeDisplays().value_or(std::vector<DisplayDescription>{});
    }

    // Our virtual display, then the physical outputs off behind it through the helper.
    DisplayID switchOff() {
        layout_ = OutputWatchdog::physicalLayoutSnapshot(factory_);
        EXPECT_EQ(layout_.size(), 2u);
        VirtualDisplaySpec spec;
        spec.name = "Orvane";
        spec.serial = 0x5eee;
        const auto ours = displays_->createVirtualDisplay(spec);
        EXPECT_TRUE(ours);
        if (!ours) return 0;
        bool off = false;
        main_->sync([&] { off = session_->disableOutputs(*ours, layout_); });
        EXPECT_TRUE(off);
        EXPECT_EQ(active().size(), 1u);
        return *ours;
    }
    void expectBack(DisplayID ours) {
        const auto now = active();
        ASSERT_EQ(now.size(), 3u);
        for (const auto& d : now) {
            if (d.id == ours) continue;
            const auto recorded = layout_.find(d.uuid);
            ASSERT_NE(recorded, layout_.end()) << d.connector;
            EXPECT_EQ(d.bounds.x, int(recorded->second.x)) << d.connector;
            EXPECT_EQ(d.main, d.connector == "DUMMY0") << d.connector;
            EXPECT_EQ(d.pixelWidth, 1920) << d.connector;
        }
        EXPECT_FALSE(std::filesystem::exists(journal(kBundle)));
    }

    TempDir tmp_;
    std::string display_;
    std::shared_ptr<DisplaySystem> displays_;
    OutputDriverFactory factory_;
    std::map<std::string, OutputPoint> layout_;
    DispatchQueuePtr main_ = DispatchQueue::create("test.main");
    std::shared_ptr<DisplayOutputSession> session_;
};

}  // namespace

TEST_F(DummySwitchOff, RestoreReleasesTheTokenAndTheOutputsReturn) {
    const DisplayID ours = switchOff();
    ASSERT_NE(ours, 0u);
    bool back = false;
    main_->sync([&] {
        back = session_->restoreOutputs();
        if (!back && session_->awaitWorkerExit(20000)) back = session_->restoreOutputs();
    });
    EXPECT_TRUE(back);
    expectBack(ours);
}

TEST_F(DummySwitchOff, TheOutputsReturnWhenTheAgentSideGoesAway) {
    const DisplayID ours = switchOff();
    ASSERT_NE(ours, 0u);
    main_->sync([this] { session_.reset(); });  // the token closes with its owner, as at a crash
    // The helper restores on its own; wait for its journal to go (bounded by the binary's alarm).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::exists(journal(kBundle)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    expectBack(ours);
}
