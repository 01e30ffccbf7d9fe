#include "CorvexAgent/Display/tests/SessionDisplayFixture.h"

namespace {

using ArrangementTest = SessionDisplayFixture;

TEST_F(ArrangementTest, VirtualDisplayBecomesMainAndTheArrangementComesBackAfterTeardown)
{
    DisplayID v = createOurs();
    arrangement_->makeVirtualMain(v);
    loop_.runReady();
    EXPECT_TRUE(isMain(v));
    EXPECT_FALSE(isMain(a_));
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->preConnect, original_);
    EXPECT_EQ(record()->applied, physical());
    EXPECT_TRUE(DisplayLayoutMath::relativeMatches(physical(), original_, 4));

    // A resize rebuilds the display: still one snapshot, the record keeps the first arrangement.
    arrangement_->noteRebuild(v);
    destroyOurs(v);
    DisplayID v2 = createOurs(3840, 2160, 12);
    arrangement_->cancelPendingRestore();
    arrangement_->capturePhysicalSnapshot(v2);
    arrangement_->makeVirtualMain(v2);
    loop_.runReady();
    EXPECT_TRUE(isMain(v2));
    EXPECT_EQ(record()->preConnect, original_);

    // Teardown: three reconfigurations 0.1 s apart push the restore to 0.25 s after the last one.
    arrangement_->noteTeardown(v2);
    destroyOurs(v2);
    arrangement_->scheduleRestoreAfterVirtualDisplayTeardown();
    loop_.runReady();
    for (int i = 0; i < 3; ++i) {
        loop_.advance(0.1);
        system_->notify();
        loop_.runReady();
    }
    loop_.advance(0.24);
    EXPECT_TRUE(arrangement_->state().awaitingRestore);
    loop_.advance(0.02);
    EXPECT_FALSE(arrangement_->state().awaitingRestore);
    EXPECT_EQ(physical(), original_);
    EXPECT_TRUE(isMain(a_));
    EXPECT_TRUE(recordExists());  // kept until the verification

    loop_.advance(3.0);
    EXPECT_FALSE(recordExists());
    EXPECT_FALSE(arrangement_->state().snapshot);
    EXPECT_EQ(physical(), original_);
}

TEST_F(ArrangementTest, RefusedChangeIsRolledBackAndWritesNoRecord)
{
    DisplayID v = createOurs();
    const DisplayArrangement before = physical();
    system_->failNextApply(DisplayStatus::failure(DisplayFault::refused, 8), 1);
    arrangement_->makeVirtualMain(v);
    loop_.runReady();
    EXPECT_EQ(physical(), before);
    EXPECT_TRUE(isMain(a_));
    EXPECT_FALSE(recordExists());
    EXPECT_EQ(system_->grabDepth(), 0);
}

TEST_F(ArrangementTest, OnlyVirtualDisplaysAreNeverRearranged)
{
    auto lone = std::make_shared<FakeDisplaySystem>();
    DisplayTarget::setDisplaySystem(lone);
    SessionDisplayArrangement::Environment env;
    env.displays = lone;
    env.mainQueue = main_;
    env.recordPath = recordPath_;
    SessionDisplayArrangement arrangement(env);
    VirtualDisplaySpec spec;
    spec.serial = 3;
    auto v = lone->createVirtualDisplay(spec);
    ASSERT_TRUE(v);
    DisplayTarget::setVirtualID(v);
    arrangement.makeVirtualMain(*v);
    EXPECT_FALSE(arrangement.state().sessionPermitsLayoutChanges);
    EXPECT_EQ(lone->applyCount(), 0);
    EXPECT_FALSE(recordExists());
}

TEST_F(ArrangementTest, UserMakingAPhysicalDisplayMainIsRecordedOnce)
{
    DisplayID v = createOurs();
    arrangement_->makeVirtualMain(v);
    loop_.runReady();
    ASSERT_TRUE(record());
    EXPECT_FALSE(record()->userChangedMain);

    ASSERT_TRUE(system_->apply(DisplayConfiguration().setMain(b_)).ok());
    loop_.runReady();
    EXPECT_TRUE(arrangement_->state().userChangedMain);
    ASSERT_TRUE(record());
    EXPECT_TRUE(record()->userChangedMain);

    // At the end the user's main display is kept.
    arrangement_->noteTeardown(v);
    destroyOurs(v);
    arrangement_->scheduleRestoreAfterVirtualDisplayTeardown();
    loop_.advance(4.0);
    EXPECT_TRUE(isMain(b_));
    EXPECT_FALSE(recordExists());
}

TEST_F(ArrangementTest, NewVirtualDisplayWhileRestorePendingKeepsTheFirstSnapshot)
{
    DisplayID v = createOurs();
    arrangement_->makeVirtualMain(v);
    loop_.runReady();
    arrangement_->noteTeardown(v);
    destroyOurs(v);
    arrangement_->scheduleRestoreAfterVirtualDisplayTeardown();
    loop_.advance(0.2);  // the settle delay after the removal has not passed yet
    ASSERT_TRUE(arrangement_->state().awaitingRestore);

    // The arrangement at this moment (virtual gone, not yet restored) must not become the target.
    ASSERT_TRUE(system_->apply(DisplayConfiguration().moveOrigin(b_, 0, 1080)).ok());
    DisplayID v2 = createOurs(2560, 1440, 12);
    arrangement_->makeVirtualMain(v2);
    loop_.runReady();
    ASSERT_TRUE(arrangement_->state().snapshot);
    EXPECT_EQ(*arrangement_->state().snapshot, original_);
    EXPECT_EQ(record()->preConnect, original_);
}

TEST_F(ArrangementTest, QuitWithTheVirtualDisplayAliveDestroysItThenRestoresAtOnce)
{
    DisplayID v = createOurs();
    arrangement_->makeVirtualMain(v);
    loop_.runReady();
    bool destroyed = false;
    arrangement_->restoreOnTermination(v, [&] {
        destroyed = true;
        destroyOurs(v);
    });
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(physical(), original_);
    EXPECT_TRUE(isMain(a_));
    EXPECT_FALSE(recordExists());
}

TEST_F(ArrangementTest, LaunchRecoveryAppliesOrDiscardsTheRecord)
{
    // The arrangement a crashed session left: B main, A to its left (the virtual display is gone).
    const std::string idA = SessionDisplayArrangement::identityKey(system_.get(), a_);
    const std::string idB = SessionDisplayArrangement::identityKey(system_.get(), b_);
    const DisplayArrangement left = {{idA, -1920, 0, 1920, 1080, false}, {idB, 0, 0, 2560, 1440, true}};
    DisplaySessionRecord valid;
    valid.preConnect = original_;
    valid.applied = left;

    struct Case {
        const char* name;
        std::optional<DisplaySessionRecord> record;  // none: the raw text below
        std::string raw;
        bool failApply;
        bool restored;
        bool recordKept;
    };
    DisplaySessionRecord version2 = valid;
    version2.version = 2;
    DisplaySessionRecord emptyApplied = valid;
    emptyApplied.applied.clear();
    DisplaySessionRecord otherDisplays = valid;
    otherDisplays.preConnect[1].identity = "1-2-3";
    otherDisplays.applied[1].identity = "1-2-3";
    const Case cases[] = {
        {"valid record restores and is deleted", valid, "", false, true, false},
        {"version 2 is deleted unapplied", version2, "", false, false, false},
        {"empty applied list is deleted unapplied", emptyApplied, "", false, false, false},
        {"other displays attached: deleted unapplied", otherDisplays, "", false, false, false},
        {"not JSON: deleted", std::nullopt, "{nope", false, false, false},
        {"refused change keeps the record for the next launch", valid, "", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(system_->apply(DisplayConfiguration().moveOrigin(a_, -1920, 0).moveOrigin(b_, 0, 0).setMain(b_)).ok());
        ASSERT_EQ(physical(), left);
        if (c.record) {
            writeRecord(*c.record);
        } else {
            writeRecord(c.raw);
        }
        if (c.failApply) system_->failNextApply(DisplayStatus::failure(DisplayFault::refused, 8), 0);
        arrangement_->recoverSessionRecord();
        EXPECT_EQ(physical() == original_, c.restored);
        EXPECT_EQ(recordExists(), c.recordKept);
        std::filesystem::remove(recordPath_);
    }
}

}  // namespace
