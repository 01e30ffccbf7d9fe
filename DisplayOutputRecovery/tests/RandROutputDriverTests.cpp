// The X desktop's output driver over the display simulation: what it lists, and a whole switch-off and
// restore through the transaction.
//
//   +----------+----------+
//   |  DUMMY0  |  DUMMY1  |   DUMMY0 primary at (0, 0); DUMMY1 shows its second mode (1280x1024 @ 75)
//   +----------+----------+   so the restore must bring back the recorded mode, not the preferred one.

#include "DisplayOutputRecovery/OutputTransaction.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/RandROutputDriver.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"
#include "Platform/Fake/FakeDisplaySystem.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace OutputTestSupport;

namespace {

class RandROutputDriverTest : public ::testing::Test {
protected:
    RandROutputDriverTest() : displays(std::make_shared<FakeDisplaySystem>()) {
        std::ofstream(tmp / "boot_id") << kBoot << "\n";
        left = displays->addOutput("DUMMY0", 0, 0, 1920, 1080);
        FakeDisplaySystem::Output second;
        second.connector = "DUMMY1";
        second.modes = {{0, 1920, 1080, 60.0, true}, {0, 1280, 1024, 75.0, false}};
        second.x = 1920;
        displays->addOutput(second);
        right = left + 1;
        const auto modes = displays->modes(right);
        secondMode = modes[1].id;
        EXPECT_TRUE(displays->apply(DisplayConfiguration().setMode(right, secondMode)).ok());
        displays->setPrimary(left);
    }

    OutputDriverFactory factory() {
        return [this] { return std::make_shared<RandROutputDriver>(displays, tmp / "boot_id"); };
    }
    DisplayID createOurs() {
        VirtualDisplaySpec request;
        request.pixelWidth = 1920;  // same size as DUMMY0: a switched-on output must not land on it
        request.pixelHeight = 1080;
        request.name = "Orvane";
        request.serial = 0xab12;
        const auto id = displays->createVirtualDisplay(request);
        EXPECT_TRUE(id);
        return id.value_or(0);
    }

    TempDir tmp;
    std::shared_ptr<FakeDisplaySystem> displays;
    DisplayID left = 0;
    DisplayID right = 0;
    uint32_t secondMode = 0;
};

}  // namespace

TEST_F(RandROutputDriverTest, ListsDisplaysWithIdentityAndMode) {
    const DisplayID ours = createOurs();
    RandROutputDriver driver(displays, tmp / "boot_id");
    EXPECT_EQ(driver.boot(), kBoot);
    EXPECT_EQ(RandROutputDriver(displays, tmp / "missing").boot(), "");

    const auto active = driver.active();
    ASSERT_TRUE(active);
    ASSERT_EQ(active->size(), 3u);
    const DisplayEntry& a = (*active)[0];
    EXPECT_EQ(a.id, left);
    EXPECT_TRUE(a.physical);
    EXPECT_FALSE(a.orvane);
    EXPECT_TRUE(isUUIDText(a.uuid));
    EXPECT_EQ(a.bounds, (OutputRect{0, 0, 1920, 1080}));
    EXPECT_EQ((*active)[1].bounds, (OutputRect{1920, 0, 1280, 1024}));
    ASSERT_TRUE((*active)[1].mode);
    EXPECT_EQ((*active)[1].mode->modeID, secondMode);
    EXPECT_EQ((*active)[2].id, ours);
    EXPECT_TRUE((*active)[2].orvane);
    EXPECT_FALSE((*active)[2].physical);
    EXPECT_EQ(driver.mainID(), left);

    displays->setConnectionLost(true);
    const auto lost = driver.active();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.fault(), OutputFault::configuration(RandROutputDriver::kNoDisplayServer));
    EXPECT_FALSE(RandROutputDriver(std::shared_ptr<DisplaySystem>(), tmp / "boot_id").active());

    // Started before the server answered: it connects once it can.
    int attempts = 0;
    displays->setConnectionLost(false);
    RandROutputDriver late([&]() -> std::shared_ptr<DisplaySystem> { return ++attempts < 2 ? nullptr : displays; },
                           tmp / "boot_id");
    EXPECT_FALSE(late.active());
    EXPECT_TRUE(late.active());
    EXPECT_EQ(late.mainID(), left);
    EXPECT_EQ(attempts, 2);
}

TEST_F(RandROutputDriverTest, SwitchOffAndRestoreThroughTheTransaction) {
    const auto layout = OutputWatchdog::physicalLayoutSnapshot(factory());
    ASSERT_EQ(layout.size(), 2u);
    const DisplayID ours = createOurs();
    const auto journal = std::make_shared<OutputJournal>(tmp / "journal");
    ASSERT_TRUE(journal->lock());
    OutputTransaction transaction(journal, factory()());

    // A refused configuration changes nothing, and the journal is already written.
    displays->failNextApply(DisplayStatus::failure(DisplayFault::refused, 8), 1);
    const auto refused = transaction.disable(OutputRequest(ours, layout));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.fault(), OutputFault::configuration(8));
    EXPECT_EQ(displays->activeDisplays()->size(), 3u);
    ASSERT_TRUE(journal->clear());

    ASSERT_TRUE(transaction.disable(OutputRequest(ours, layout)));
    EXPECT_TRUE(OutputWatchdog::ownsOnlyActiveDisplay(ours, factory()));

    bool done = false;
    for (int step = 0; step < 4 && !done; ++step) {
        const auto restored = transaction.restore();
        ASSERT_TRUE(restored) << restored.fault().description();
        done = *restored;
    }
    EXPECT_TRUE(done);
    EXPECT_FALSE(std::filesystem::exists(journal->file()));
    EXPECT_EQ(OutputWatchdog::physicalLayoutSnapshot(factory()).size(), 0u);  // ours is still there, parked
    const auto back = displays->activeDisplays();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    EXPECT_TRUE((*back)[0].main);
    EXPECT_EQ((*back)[0].bounds, (DisplayRect{0, 0, 1920, 1080}));
    EXPECT_EQ((*back)[1].bounds, (DisplayRect{1920, 0, 1280, 1024}));
    EXPECT_EQ(displays->outputState(right)->modeID, secondMode);
    EXPECT_GE((*back)[2].bounds.x, 3200);
    EXPECT_FALSE((*back)[2].mirrored);
}

TEST_F(RandROutputDriverTest, EnableFindsAnOutputByUUIDAndRefusesOneThatIsOn) {
    const DisplayID ours = createOurs();
    const auto before = RandROutputDriver(displays, tmp / "boot_id").active();
    ASSERT_TRUE(before);
    RandROutputDriver driver(displays, tmp / "boot_id");
    OutputRecord::Target target{left, (*before)[0].uuid, {0, 0}, (*before)[0].mode};
    EXPECT_EQ(driver.enable(target).fault(), OutputFault::invalidTopology());  // already on

    ASSERT_TRUE(displays->apply(DisplayConfiguration().moveOrigin(ours, 0, 0).setMain(ours).disable(left)).ok());
    target.id = 0x9999;  // recorded under an id it no longer has
    ASSERT_TRUE(driver.enable(target));
    EXPECT_TRUE(displays->isActive(left));

    target.uuid = "not-a-uuid";
    EXPECT_EQ(driver.enable(target).fault(), OutputFault::invalidTopology());
}

TEST_F(RandROutputDriverTest, ConnectsAgainWhenTheServerWasRestarted) {
    // The first server ends (a log-out); the one started after it on the same display has one output.
    auto restarted = std::make_shared<FakeDisplaySystem>();
    restarted->addOutput("DUMMY0", 0, 0, 2048, 1536);
    std::vector<std::shared_ptr<DisplaySystem>> servers{displays, restarted};
    size_t connections = 0;
    RandROutputDriver driver([&]() -> std::shared_ptr<DisplaySystem> {
        return connections < servers.size() ? servers[connections++] : nullptr;
    }, tmp / "boot_id");
    ASSERT_TRUE(driver.active());
    EXPECT_EQ(driver.active()->size(), 2u);
    EXPECT_EQ(connections, 1u);

    displays->setConnectionLost(true);
    const auto after = driver.active();
    ASSERT_TRUE(after) << after.fault().description();
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].bounds, (OutputRect{0, 0, 2048, 1536}));
    EXPECT_EQ(connections, 2u);
}

// Mode ids belong to one server: a journal written before a server restart names modes by ids the new
// server may give to other modes or to none.
TEST_F(RandROutputDriverTest, EnableFindsTheRecordedModeByItsSizeUnderAnotherID) {
    const auto before = RandROutputDriver(displays, tmp / "boot_id").active();
    ASSERT_TRUE(before);
    const OutputRecord::Target recorded{right, (*before)[1].uuid, {1920, 0}, (*before)[1].mode};
    ASSERT_TRUE(recorded.mode);
    const uint32_t firstMode = displays->modes(right)[0].id;
    struct Case {
        const char* name;
        uint32_t modeID;
        uint32_t width, height;
        double refresh;
        uint32_t expected;
    } cases[] = {
        {"the same id", secondMode, 1280, 1024, 75.0, secondMode},
        {"an id no mode has", 0x9999, 1280, 1024, 75.0, secondMode},
        {"the id of another mode", firstMode, 1280, 1024, 75.0, secondMode},
        {"a size no longer offered", 0x9999, 3840, 2160, 60.0, firstMode},  // the preferred mode
    };
    RandROutputDriver driver(displays, tmp / "boot_id");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(displays->apply(DisplayConfiguration().disable(right)).ok());
        OutputRecord::Target target = recorded;
        target.mode->modeID = c.modeID;
        target.mode->width = c.width;
        target.mode->height = c.height;
        target.mode->refresh = c.refresh;
        const auto enabled = driver.enable(target);
        ASSERT_TRUE(enabled) << enabled.fault().description();
        EXPECT_EQ(displays->outputState(right)->modeID, c.expected);
    }
}
