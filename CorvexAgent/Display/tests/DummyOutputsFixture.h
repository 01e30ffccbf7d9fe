#pragma once
// Xorg with the dummy driver (scripts/services/xorgdummy.sh) as two physical outputs side by side, and
// the helper client bound to it with the helper's journal in a scratch folder: for the tests that
// switch the outputs off through the real helper (ORVANE_WATCHDOG_PATH names it).
//
//   +--------+--------+
//   | DUMMY0 | DUMMY1 |   1920x1080 each, DUMMY0 primary
//   +--------+--------+

#include "CorvexAgent/Display/DisplayOutputSession.h"
#include "DisplayOutputRecovery/OutputJournal.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/RandROutputDriver.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

class DummyOutputsFixture : public ::testing::Test {
protected:
    // A stuck X server ends the test binary (SIGALRM) instead of stalling ctest.
    static constexpr unsigned kWatchdogSeconds = 120;

    void SetUp() override
    {
        const char* display = std::getenv("ORVANE_TEST_DUMMY_DISPLAY");
        ASSERT_TRUE(display && *display) << "ORVANE_TEST_DUMMY_DISPLAY is not set: scripts/test starts Xorg with the "
                                            "dummy driver (scripts/services/xorgdummy.sh)";
        display_ = display;
        ::alarm(kWatchdogSeconds);
        xrandr("--addmode DUMMY1 1920x1080", true);  // the outputs other than DUMMY0 have no modes until given one
        ASSERT_TRUE(xrandr("--output DUMMY0 --mode 1920x1080 --pos 0x0 --primary --output DUMMY1 --mode 1920x1080 "
                           "--pos 1920x0 --output DUMMY2 --off"));
        system_ = std::shared_ptr<DisplaySystem>(DisplaySystem::create(display_));
        ASSERT_TRUE(system_) << "no RandR 1.5 on " << display_;
        factory_ = [this] { return std::make_shared<RandROutputDriver>(system_); };
    }
    void TearDown() override
    {
        system_.reset();  // removes our virtual displays
        if (!display_.empty()) xrandr("--output DUMMY1 --off --output DUMMY0 --primary", true);
        ::alarm(0);
    }

    // The helper on this server, its journal in the scratch folder, its end handled on `mainQueue`.
    DisplayOutputSession::Environment helperClient(DispatchQueuePtr mainQueue)
    {
        DisplayOutputSession::Environment env;
        env.helperPath = ORVANE_WATCHDOG_PATH;
        env.bundleID = OutputWatchdog::kAgentBundleID;
        env.mainQueue = std::move(mainQueue);
        env.pending = [this](const std::string&) { return std::filesystem::exists(journal()); };
        env.ownsOnlyActiveDisplay = [this](uint32_t id) { return OutputWatchdog::ownsOnlyActiveDisplay(id, factory_); };
        env.hasVisibleOwnedMain = [this](const std::string& bundle) {
            return OutputWatchdog::hasVisibleOwnedMain(bundle, tmp_.path(), factory_);
        };
        env.helperEnvironment = {{"DISPLAY", display_}, {"XDG_DATA_HOME", tmp_.path()}};
        return env;
    }
    std::string journal() const
    {
        return tmp_ / std::string(OutputWatchdog::kAgentBundleID) + "/" + OutputJournal::kFileName;
    }
    bool xrandr(const std::string& arguments, bool mayFail = false)
    {
        const std::string command = "timeout 10 xrandr -d " + display_ + " " + arguments + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        if (status != 0 && !mayFail) ADD_FAILURE() << "failed: " << command;
        return status == 0;
    }
    std::vector<DisplayDescription> active()
    {
        return system_->activeDisplays().value_or(std::vector<DisplayDescription>{});
    }

    OutputTestSupport::TempDir tmp_;
    std::string display_;
    std::shared_ptr<DisplaySystem> system_;
    OutputDriverFactory factory_;
};
