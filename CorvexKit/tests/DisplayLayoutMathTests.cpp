#include "CorvexKit/DisplayLayoutMath.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace DisplayLayoutMath;

DisplayLayoutRect rect(const char* id, int32_t x, int32_t y, int32_t w, int32_t h, bool main = false) {
    return DisplayLayoutRect{id, x, y, w, h, main};
}

TEST(DisplayLayoutRect, EdgesWrapAndTouchingIsNoOverlap) {
    const DisplayLayoutRect a = rect("a", 0, 0, 100, 100);
    EXPECT_FALSE(a.intersects(rect("b", 100, 0, 50, 50)));
    EXPECT_FALSE(a.intersects(rect("b", 0, 100, 50, 50)));
    EXPECT_TRUE(a.intersects(rect("b", 99, 99, 50, 50)));
    EXPECT_EQ(rect("w", INT32_MAX, 0, 1, 1).maxX(), INT32_MIN);
    EXPECT_EQ(rect("w", INT32_MIN, 5, 1, 1, true).offsetBy(-1, 2), rect("w", INT32_MAX, 7, 1, 1, true));
}

TEST(DisplayLayoutMath, IdentitiesAreDisambiguated) {
    struct Case {
        const char* name;
        std::vector<DisplayIdentityInput> inputs;
        std::map<uint32_t, std::string> expected;
    };
    const Case cases[] = {
        {"serial", {{1, 30, 41, 7, 0}}, {{1, "30-41-7"}}},
        {"no serial, units differ", {{1, 30, 41, 0, 1}, {2, 30, 41, 0, 2}}, {{1, "30-41-0#u1"}, {2, "30-41-0#u2"}}},
        {"single without serial", {{9, 30, 41, 0, 3}}, {{9, "30-41-0#u3"}}},
        {"all zero", {{5, 0, 0, 0, 0}, {7, 0, 0, 0, 0}}, {{5, "id:5"}, {7, "id:7"}}},
        {"same serial and unit", {{3, 30, 41, 7, 0}, {4, 30, 41, 7, 0}}, {{3, "30-41-7#u0#d3"}, {4, "30-41-7#u0#d4"}}},
        {"same serial, units differ", {{3, 30, 41, 7, 1}, {4, 30, 41, 7, 2}}, {{3, "30-41-7#u1"}, {4, "30-41-7#u2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(disambiguatedIdentities(c.inputs), c.expected);
    }
}

TEST(DisplayLayoutMath, LayoutChangesNeedAPhysicalDisplay) {
    const DisplayIdentityInput own{1, ownVirtualVendorID, ownVirtualProductID, 0, 0};
    const DisplayIdentityInput otherVirtual{2, 0x756E6B6E, 0x76697274, 0, 0};
    const DisplayIdentityInput physical{3, 30, 41, 7, 0};
    EXPECT_TRUE(own.isOwnVirtualDisplay());
    EXPECT_FALSE(permitsLayoutChanges({}));
    EXPECT_FALSE(permitsLayoutChanges({own}));
    EXPECT_FALSE(permitsLayoutChanges({own, otherVirtual, {4, 0x6161706C, 0x1234, 0, 0}}));
    EXPECT_TRUE(permitsLayoutChanges({own, physical}));
}

TEST(DisplayLayoutMath, TranslationMovesMainToOrigin) {
    const DisplayArrangement list{rect("a", 100, 50, 10, 10, true), rect("b", 300, 40, 10, 10)};
    EXPECT_EQ(translateSoOriginIsZero(list, "b"),
              (DisplayArrangement{rect("a", -200, 10, 10, 10), rect("b", 0, 0, 10, 10, true)}));
    const DisplayArrangement noMain{rect("a", 5, 5, 1, 1), rect("b", 6, 6, 1, 1)};
    EXPECT_EQ(translateSoOriginIsZero(noMain, "zz"), noMain);
}

TEST(DisplayLayoutMath, PlacementSkipsOverlapsButMayTouch) {
    //  +--------+------+
    //  | anchor | 1440 |  -> new display lands at 3360
    //  +--------+------+
    const DisplayLayoutRect anchor = rect("a", 0, 0, 1920, 1080, true);
    EXPECT_EQ(placeNonOverlappingToRight(anchor, 2560, 1600, {anchor, rect("b", 1920, 0, 1440, 900)}, "v"),
              rect("v", 3360, 0, 2560, 1600));
    //  b sits below the row at y = 1600: the new display only touches it.
    EXPECT_EQ(placeNonOverlappingToRight(anchor, 2560, 1600, {anchor, rect("b", 1920, 1600, 1440, 900)}, "v"),
              rect("v", 1920, 0, 2560, 1600));
}

TEST(DisplayLayoutMath, VirtualBecomesMainRightOfPreviousMain) {
    const DisplayArrangement physical{rect("L", 0, 0, 1512, 982, true)};
    EXPECT_EQ(layoutMakingVirtualMain(physical, "V", 2560, 1600, std::nullopt),
              (DisplayArrangement{rect("L", -1512, 0, 1512, 982), rect("V", 0, 0, 2560, 1600, true)}));
    EXPECT_EQ(layoutMakingVirtualMain({}, "V", 2560, 1600, std::string("L")),
              (DisplayArrangement{rect("V", 0, 0, 2560, 1600, true)}));
    // The previous main (E, not currently main) is the anchor.
    const DisplayArrangement two{rect("L", 0, 0, 1512, 982, true), rect("E", 1512, 0, 2560, 1440)};
    EXPECT_EQ(layoutMakingVirtualMain(two, "V", 1000, 1000, std::string("E")),
              (DisplayArrangement{rect("L", -4072, 0, 1512, 982), rect("E", -2560, 0, 2560, 1440),
                                  rect("V", 0, 0, 1000, 1000, true)}));
}

TEST(DisplayLayoutMath, Matching) {
    const DisplayArrangement a{rect("a", 0, 0, 1, 1), rect("b", 1920, 0, 1, 1)};
    const DisplayArrangement moved{rect("b", 2022, 98, 5, 5, true), rect("a", 100, 100, 1, 1)};
    EXPECT_TRUE(relativeMatches(a, moved, 4));
    EXPECT_FALSE(relativeMatches(a, moved, 1));
    EXPECT_FALSE(relativeMatches(a, a, -1));
    EXPECT_TRUE(relativeMatches({}, {}, 0));
    EXPECT_FALSE(relativeMatches(a, {rect("a", 0, 0, 1, 1), rect("c", 1920, 0, 1, 1)}, 4));
    EXPECT_FALSE(relativeMatches(a, {rect("a", 0, 0, 1, 1)}, 4));

    EXPECT_FALSE(layoutsMatch(a, moved, 4));
    EXPECT_TRUE(layoutsMatch(a, {rect("b", 1924, -4, 9, 9), rect("a", 4, 4, 1, 1)}, 4));

    EXPECT_TRUE(relativeMatchesOnCommon(a, {rect("a", 500, 500, 1, 1), rect("c", 0, 0, 1, 1)}, 4));
    EXPECT_FALSE(relativeMatchesOnCommon(a, {rect("a", 0, 0, 1, 1), rect("b", 0, 900, 1, 1), rect("c", 0, 0, 1, 1)}, 4));

    // Differences far apart in 32 bits are computed without overflow.
    EXPECT_FALSE(layoutsMatch({rect("a", INT32_MIN, 0, 1, 1)}, {rect("a", INT32_MAX, 0, 1, 1)}, 4));

    EXPECT_EQ(canonicalRelative(moved), (DisplayArrangement{rect("a", 0, 0, 1, 1), rect("b", 1922, -2, 5, 5, true)}));
}

TEST(DisplayLayoutMath, PhysicalLayoutRepairedAroundReference) {
    const DisplayArrangement before{rect("b", 1000, 0, 800, 600), rect("a", 0, 0, 1000, 800, true)};
    // The system stacked b under a and made b main; a is now at (10, 20).
    const DisplayArrangement current{rect("a", 10, 20, 1000, 800), rect("b", 10, 820, 800, 600, true)};
    EXPECT_EQ(physicalLayoutForVirtualPlacement(before, current, 4),
              (DisplayArrangement{rect("b", 1010, 20, 800, 600, true), rect("a", 10, 20, 1000, 800)}));
    EXPECT_EQ(physicalLayoutForVirtualPlacement(std::nullopt, current, 4), current);
    EXPECT_EQ(physicalLayoutForVirtualPlacement(DisplayArrangement{rect("a", 0, 0, 1, 1)}, current, 4), current);
    const DisplayArrangement shifted{rect("a", 50, 50, 1000, 800, true), rect("b", 1050, 50, 800, 600)};
    EXPECT_EQ(physicalLayoutForVirtualPlacement(before, shifted, 4), shifted);
}

// Fixture: L (built-in, main) and E (external) side by side; V was the session's virtual display.
TEST(DisplayLayoutMath, RestoreLayout) {
    const DisplayArrangement preConnect{rect("L", 0, 0, 1512, 982, true), rect("E", 1512, 0, 2560, 1440)};
    const DisplayArrangement beforeDestroy{rect("L", -4072, 0, 1512, 982), rect("E", -2560, 0, 2560, 1440)};

    // Nothing moved: the pre-connect main comes back to (0, 0); the others keep their relative places.
    const DisplayArrangement kept{rect("L", -4072, 0, 1512, 982), rect("E", -2560, 0, 2560, 1440, true)};
    EXPECT_EQ(resolveRestoreLayout(preConnect, beforeDestroy, kept, false, 4),
              (DisplayArrangement{rect("L", 0, 0, 1512, 982, true), rect("E", 1512, 0, 2560, 1440)}));
    EXPECT_EQ(resolveRestoreLayout(preConnect, beforeDestroy, kept, true, 4), kept);

    // The system stacked them and a new display N appeared: pre-connect places come back, N goes
    // right of L without overlapping E.
    const DisplayArrangement scrambled{rect("E", 0, 0, 2560, 1440, true), rect("L", 0, 1440, 1512, 982),
                                       rect("N", 0, 2422, 1920, 1080)};
    EXPECT_EQ(resolveRestoreLayout(preConnect, beforeDestroy, scrambled, false, 4),
              (DisplayArrangement{rect("L", 0, 0, 1512, 982, true), rect("E", 1512, 0, 2560, 1440),
                                  rect("N", 4072, 0, 1920, 1080)}));
    // The user had made E main during the session: E stays main.
    const DisplayArrangement userMain{rect("L", -4072, 0, 1512, 982), rect("E", -2560, 0, 2560, 1440, true)};
    const DisplayArrangement stacked{rect("E", 0, 0, 2560, 1440, true), rect("L", 0, 1440, 1512, 982)};
    EXPECT_EQ(resolveRestoreLayout(preConnect, userMain, stacked, true, 4),
              (DisplayArrangement{rect("L", -1512, 0, 1512, 982), rect("E", 0, 0, 2560, 1440, true)}));
    // None of the pre-connect displays is left: the observed arrangement stands.
    const DisplayArrangement strangers{rect("X", 0, 0, 10, 10, true), rect("Y", 50, 50, 10, 10)};
    EXPECT_EQ(resolveRestoreLayout(preConnect, DisplayArrangement{rect("X", 0, 0, 10, 10), rect("Y", 10, 0, 10, 10)},
                                   strangers, false, 4),
              strangers);
}

TEST(DisplayLayoutMath, RetryAfterSettle) {
    const DisplayArrangement applied{rect("L", 0, 0, 10, 10, true), rect("E", 10, 0, 10, 10)};
    const DisplayArrangement scrambled{rect("L", 0, 0, 10, 10, true), rect("E", 0, 10, 10, 10)};
    EXPECT_FALSE(shouldRetryRestoreAfterSettle(applied, {rect("E", 12, 2, 1, 1), rect("L", 1, 1, 1, 1)}, scrambled, 4));
    EXPECT_TRUE(shouldRetryRestoreAfterSettle(applied, {rect("L", 0, 0, 10, 10, true)}, scrambled, 4));
    EXPECT_TRUE(shouldRetryRestoreAfterSettle(applied, {rect("L", 5, 5, 10, 10), rect("E", 5, 15, 10, 10)}, scrambled, 4));
    EXPECT_FALSE(shouldRetryRestoreAfterSettle(applied, {rect("L", 0, 0, 10, 10), rect("E", -10, 0, 10, 10)}, scrambled, 4));
}

TEST(DisplayLayoutMath, SmallDecisions) {
    const DisplayArrangement userMoved{rect("V", 0, 0, 1, 1), rect("L", 1, 0, 1, 1, true)};
    EXPECT_TRUE(userChangedMainAwayFromVirtual(userMoved, "V", true));
    EXPECT_FALSE(userChangedMainAwayFromVirtual(userMoved, "V", false));
    EXPECT_FALSE(userChangedMainAwayFromVirtual({rect("V", 0, 0, 1, 1, true), rect("L", 1, 0, 1, 1)}, "V", true));
    EXPECT_FALSE(userChangedMainAwayFromVirtual({rect("L", 1, 0, 1, 1, true)}, "V", true));
    EXPECT_FALSE(userChangedMainAwayFromVirtual({rect("V", 0, 0, 1, 1), rect("L", 1, 0, 1, 1)}, "V", true));

    EXPECT_EQ(snapshotActionOnInterrupt(true, true), SnapshotInterruptAction::discardSnapshot);
    EXPECT_EQ(snapshotActionOnInterrupt(false, true), SnapshotInterruptAction::keepSnapshotAndRebaseline);
    EXPECT_EQ(snapshotActionOnInterrupt(false, false), SnapshotInterruptAction::none);

    EXPECT_EQ(quitRestoreAction(false, true, true, false), QuitRestoreAction::none);
    EXPECT_EQ(quitRestoreAction(true, false, true, true), QuitRestoreAction::none);
    EXPECT_EQ(quitRestoreAction(true, false, true, false), QuitRestoreAction::restoreNow);
    for (bool pending : {false, true})
        for (bool applied : {false, true})
            EXPECT_EQ(quitRestoreAction(true, true, pending, applied), QuitRestoreAction::teardownThenRestore);
}

}  // namespace
