// Runs the real helper binary. Its display system is a simulated one kept in a JSON file, which the
// helper reads and writes on every display call (a switch only test builds of the helper have).

#include "DisplayOutputRecovery/OutputJournal.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/tests/HelperProcess.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"
#include "Platform/Core/AtomicFile.h"

#include <gtest/gtest.h>


using namespace OutputTestSupport;

namespace {

const std::string kBundle = OutputWatchdog::kAgentBundleID;

class WatchdogProgram : public ::testing::Test {
protected:
    WatchdogProgram() { EXPECT_TRUE(AtomicFile::write(displaysFile(), twoScreensAndOurs()->toJSON())); }

    std::string displaysFile() const { return tmp / "displays.json"; }
    SimulatedDisplays displays() const {
        const auto text = AtomicFile::read(displaysFile());
        return text ? SimulatedDisplays::fromJSON(*text).value_or(SimulatedDisplays{}) : SimulatedDisplays{};
    }
    HelperProcess start(const std::vector<std::string>& arguments) {
        return HelperProcess(arguments, {{"XDG_DATA_HOME", tmp / "data"}, {"ORVANE_TEST_SIMULATED_OUTPUTS", displaysFile()}});
    }
    bool journalPresent() const {
        return std::filesystem::exists(tmp / "data" + "/" + kBundle + "/" + OutputJournal::kFileName);
    }

    TempDir tmp;
};

}  // namespace

TEST_F(WatchdogProgram, RefusedCommandLineExitsTwoSilently) {
    const std::vector<std::vector<std::string>> refused = {{}, {"watch"}, {"stop", kBundle}, {"recover", "other"}};
    for (const auto& arguments : refused) {
        HelperProcess helper = start(arguments);
        EXPECT_EQ(helper.remainingStatuses(), "");
        EXPECT_EQ(helper.exitStatus(), 2);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

TEST_F(WatchdogProgram, RecoverWithNothingRecordedAndWatchWithABadRequest) {
    HelperProcess recover = start({"recover", kBundle});
    EXPECT_EQ(recover.remainingStatuses(), "R");
    EXPECT_EQ(recover.exitStatus(), 0);

    HelperProcess watch = start({"watch", kBundle, "bm90IGEgcmVxdWVzdA=="});
    EXPECT_EQ(watch.remainingStatuses(), "FR");
    EXPECT_EQ(watch.exitStatus(), 0);
    EXPECT_EQ(displays().activeEntries().size(), 3u);
}

TEST_F(WatchdogProgram, ClosedLifetimeTokenRestoresTheOutputs) {
    HelperProcess helper = start({"watch", kBundle, requestForTwoScreens().toArgument()});
    ASSERT_EQ(helper.nextStatus(), 'A');
    auto off = displays();
    ASSERT_EQ(off.activeEntries().size(), 1u);
    EXPECT_EQ(off.main, 9u);
    EXPECT_TRUE(journalPresent());

    // A second helper finds the journal locked.
    HelperProcess second = start({"recover", kBundle});
    EXPECT_EQ(second.remainingStatuses(), "F");
    EXPECT_EQ(second.exitStatus(), 1);

    helper.releaseToken();  // what the agent's crash does to the pipe
    EXPECT_EQ(helper.remainingStatuses(), "R");
    EXPECT_EQ(helper.exitStatus(), 0);
    const auto back = displays();
    EXPECT_EQ(back.activeEntries().size(), 3u);
    EXPECT_EQ(back.main, 1u);
    EXPECT_FALSE(journalPresent());
}

TEST_F(WatchdogProgram, KilledHelperIsFinishedByRecover) {
    HelperProcess helper = start({"watch", kBundle, requestForTwoScreens().toArgument()});
    ASSERT_EQ(helper.nextStatus(), 'A');
    helper.kill();
    EXPECT_EQ(displays().activeEntries().size(), 1u);

    HelperProcess recover = start({"recover", kBundle});
    EXPECT_EQ(recover.remainingStatuses(), "R");
    EXPECT_EQ(recover.exitStatus(), 0);
    EXPECT_EQ(displays().activeEntries().size(), 3u);
    EXPECT_EQ(displays().main, 1u);
    EXPECT_FALSE(journalPresent());
}
