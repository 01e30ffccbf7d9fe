#include "DisplayOutputRecovery/OutputTopology.h"
#include "DisplayOutputRecovery/OutputTransaction.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"

#include <gtest/gtest.h>

using namespace OutputTestSupport;

namespace {

class OutputTransactionTest : public ::testing::Test {
protected:
    OutputTransactionTest()
        : state(twoScreensAndOurs()),
          journal(std::make_shared<OutputJournal>(tmp.path())),
          transaction(journal, std::make_shared<SimulatedOutputDriver>(state)) {}

    bool journalPresent() const {
        const auto loaded = journal->load();
        return !loaded || loaded.value().has_value();
    }
    OutputRect boundsOf(const std::string& uuid) { return state->findUUID(uuid)->entry.bounds; }
    bool isActive(const std::string& uuid) { return state->findUUID(uuid)->active; }

    TempDir tmp;
    std::shared_ptr<SimulatedDisplays> state;
    std::shared_ptr<OutputJournal> journal;
    OutputTransaction transaction;
};

}  // namespace

TEST_F(OutputTransactionTest, SwitchOffThenRestoreStepByStep) {
    ASSERT_TRUE(transaction.disable(requestForTwoScreens()));
    EXPECT_TRUE(journalPresent());
    EXPECT_FALSE(isActive(kUUIDA));
    EXPECT_FALSE(isActive(kUUIDB));
    EXPECT_EQ(boundsOf(kUUIDV).origin(), (OutputPoint{0, 0}));
    EXPECT_EQ(state->main, 9u);

    // First step: both come on (right of ours), are moved home, and ours is parked right of all.
    auto step = transaction.restore();
    ASSERT_TRUE(step);
    EXPECT_FALSE(*step);
    EXPECT_EQ(state->enableCalls, 2);
    EXPECT_EQ(boundsOf(kUUIDA).origin(), (OutputPoint{0, 0}));
    EXPECT_EQ(boundsOf(kUUIDB).origin(), (OutputPoint{1920, 0}));
    // Right edges now: ours 2560, A on at 2560 (+1920), B at 4480 (+1920) = 6400.
    EXPECT_EQ(boundsOf(kUUIDV).origin(), (OutputPoint{6400, 0}));
    EXPECT_TRUE(journalPresent());

    step = transaction.restore();
    ASSERT_TRUE(step);
    EXPECT_TRUE(*step);
    EXPECT_FALSE(journalPresent());
    EXPECT_EQ(state->main, 1u);
}

TEST_F(OutputTransactionTest, JournalIsSavedBeforeAnythingGoesOff) {
    state->failConfiguration = -7;
    const auto disabled = transaction.disable(requestForTwoScreens());
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.fault(), OutputFault::configuration(-7));
    EXPECT_TRUE(journalPresent());
    EXPECT_TRUE(isActive(kUUIDA));
    EXPECT_TRUE(isActive(kUUIDB));

    // A journal not yet undone blocks a new switch-off, even with every output on.
    state->failConfiguration.reset();
    EXPECT_EQ(transaction.disable(requestForTwoScreens()).fault(), OutputFault::invalidTopology());

    // Restore works from it as after a switch-off: nothing to move, so it just ends.
    const auto step = transaction.restore();
    ASSERT_TRUE(step);
    EXPECT_TRUE(*step);
    EXPECT_EQ(state->restoreOriginsCalls, 0);
    EXPECT_FALSE(journalPresent());
}

TEST_F(OutputTransactionTest, MismatchedDisplaysRecordNothing) {
    state->displays[1].entry.mirrored = true;
    EXPECT_EQ(transaction.disable(requestForTwoScreens()).fault(), OutputFault::invalidTopology());
    EXPECT_FALSE(journalPresent());
    EXPECT_EQ(state->turnOffCalls, 0);
}

TEST_F(OutputTransactionTest, RestoreEndsAtOnceWithoutJournalOrForAnEarlierBoot) {
    auto step = transaction.restore();
    ASSERT_TRUE(step);
    EXPECT_TRUE(*step);

    OutputRecord earlier = recordForTwoScreens();
    earlier.boot = "11111111-2222-4333-8444-555555555555";
    ASSERT_TRUE(journal->save(earlier));
    step = transaction.restore();
    ASSERT_TRUE(step);
    EXPECT_TRUE(*step);
    EXPECT_FALSE(journalPresent());
    EXPECT_EQ(state->displayCalls(), 0);
}

TEST_F(OutputTransactionTest, UnknownBootKeepsTheJournal) {
    ASSERT_TRUE(transaction.disable(requestForTwoScreens()));
    state->boot.clear();
    const auto step = transaction.restore();
    ASSERT_FALSE(step);
    EXPECT_EQ(step.fault(), OutputFault::unavailable());
    EXPECT_TRUE(journalPresent());
    const auto visible = transaction.physicalMainAvailable(false);
    ASSERT_TRUE(visible);
    EXPECT_FALSE(*visible);
}

TEST_F(OutputTransactionTest, DisplayWithNewIDIsFoundByItsUUID) {
    ASSERT_TRUE(transaction.disable(requestForTwoScreens()));
    state->find(1)->entry.id = 51;  // reconnected while off
    state->enableInPlace = true;
    for (int i = 0; i < 3; ++i) {
        const auto step = transaction.restore();
        ASSERT_TRUE(step);
        if (*step) break;
    }
    EXPECT_FALSE(journalPresent());
    EXPECT_TRUE(isActive(kUUIDA));
    EXPECT_EQ(state->main, 51u);
}

TEST_F(OutputTransactionTest, DuplicateUUIDKeepsTheTargetMissing) {
    ASSERT_TRUE(transaction.disable(requestForTwoScreens()));
    // B is back, next to a clone that reports the same identity.
    state->find(2)->active = true;
    state->displays.push_back({physical(3, kUUIDB, 0, 2000), true});
    for (int i = 0; i < 4; ++i) {
        const auto step = transaction.restore();
        ASSERT_TRUE(step);
        EXPECT_FALSE(*step);
    }
    EXPECT_TRUE(journalPresent());
}

TEST_F(OutputTransactionTest, MainVisibleWhileOthersAreStillMissing) {
    ASSERT_TRUE(transaction.disable(requestForTwoScreens()));
    auto visible = transaction.physicalMainAvailable(true);
    ASSERT_TRUE(visible);
    EXPECT_FALSE(*visible);

    // A is back and main at the origin, B is still off.
    state->find(1)->active = true;
    state->find(9)->entry.bounds.x = 1920;
    state->main = 1;
    visible = transaction.physicalMainAvailable(true);
    ASSERT_TRUE(visible);
    EXPECT_TRUE(*visible);

    state->find(2)->active = true;
    visible = transaction.physicalMainAvailable(true);
    ASSERT_TRUE(visible);
    EXPECT_FALSE(*visible);  // nothing missing any more
    visible = transaction.physicalMainAvailable(false);
    ASSERT_TRUE(visible);
    EXPECT_TRUE(*visible);
}

TEST(OutputTopology, RestoreMoves) {
    const OutputRecord record = recordForTwoScreens();
    // Both back, shuffled; ours at the origin.
    std::vector<DisplayEntry> active = {ours(9, kUUIDV, 0), physical(1, kUUIDA, 2560), physical(2, kUUIDB, 4480)};
    EXPECT_EQ(OutputTopology::restoreMoves(record, active),
              (std::vector<OutputTopology::OriginMove>{{9, 6400, 0}, {1, 0, 0}, {2, 1920, 0}}));

    // Ours elsewhere: only the recorded displays move.
    active[0].bounds.x = 7000;
    EXPECT_EQ(OutputTopology::restoreMoves(record, active),
              (std::vector<OutputTopology::OriginMove>{{1, 0, 0}, {2, 1920, 0}}));

    // A's UUID twice: A is left alone, and with no matched display recorded at the origin nothing moves.
    active.push_back(physical(5, kUUIDA, 9000));
    EXPECT_TRUE(OutputTopology::restoreMoves(record, active).empty());
}

// For a display system that refuses displays standing apart: ours goes against the right edge of the
// restored arrangement, level with the display reaching furthest right.
TEST(OutputTopology, ParkedTouchingPutsOursAgainstTheRestoredArrangement) {
    const OutputRecord record = recordForTwoScreens();
    std::vector<DisplayEntry> active = {ours(9, kUUIDV, 0), physical(1, kUUIDA, 2560), physical(2, kUUIDB, 4480)};
    const auto moves = OutputTopology::restoreMoves(record, active);
    EXPECT_EQ(OutputTopology::parkedTouching(moves, active),
              (std::vector<OutputTopology::OriginMove>{{9, 3840, 0}, {1, 0, 0}, {2, 1920, 0}}));

    // B recorded lower: ours is level with it.
    OutputRecord lower = record;
    lower.targets[1].origin = {1920, 32};
    EXPECT_EQ(OutputTopology::parkedTouching(OutputTopology::restoreMoves(lower, active), active),
              (std::vector<OutputTopology::OriginMove>{{9, 3840, 32}, {1, 0, 0}, {2, 1920, 32}}));

    // Ours does not move: nothing changes.
    active[0].bounds.x = 7000;
    const auto without = OutputTopology::restoreMoves(record, active);
    EXPECT_EQ(OutputTopology::parkedTouching(without, active), without);
}

TEST(OutputTopology, TurnOffNeedsExactlyTheTargetsPlusOurs) {
    const auto record = recordForTwoScreens();
    const std::vector<DisplayEntry> exact = {physical(1, kUUIDA, 0), physical(2, kUUIDB, 1920), ours(9, kUUIDV, 3840)};
    EXPECT_TRUE(OutputTopology::canTurnOff(exact, record.targets, 9));

    auto extra = exact;
    extra.push_back(physical(3, "0c6b3f5e-0000-4000-8000-00000000000c", 0, 1080));
    EXPECT_FALSE(OutputTopology::canTurnOff(extra, record.targets, 9));
    auto mirrored = exact;
    mirrored[2].mirrored = true;
    EXPECT_FALSE(OutputTopology::canTurnOff(mirrored, record.targets, 9));
    auto otherUUID = exact;
    otherUUID[1].uuid = kUUIDA;
    EXPECT_FALSE(OutputTopology::canTurnOff(otherUUID, record.targets, 9));
    EXPECT_TRUE(OutputTopology::canTurnOff({ours(9, kUUIDV, 100)}, {}, 9));
}
