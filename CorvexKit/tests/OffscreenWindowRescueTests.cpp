#include "CorvexKit/CaptureDisplayPicker.h"
#include "CorvexKit/OffscreenWindowRescue.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace OffscreenWindowRescue;

// One built-in display; the target is its visible area below a 25-pixel panel.
const std::vector<DisplayLayoutRect> kDisplays{{"L", 0, 0, 1512, 982, true}};
const DisplayLayoutRect kTarget{"L", 0, 25, 1512, 957, true};

RescueWindow offscreen(const std::string& id, int32_t w = 800, int32_t h = 600) { return {id, 3000, 100, w, h}; }

TEST(OffscreenWindowRescue, NeedsRescueIsPerDisplay) {
    //  +----------------+----------------+
    //  | A              | B              |
    //  |          [=====|=====]          |   window straddles A and B, 60 wide on each
    //  +----------------+----------------+
    const std::vector<DisplayLayoutRect> two{{"A", 0, 0, 1000, 1000, true}, {"B", 1000, 0, 1000, 1000, false}};
    struct Case { const char* name; RescueWindow window; std::vector<DisplayLayoutRect> displays; bool expected; };
    const Case cases[] = {
        {"60x40 visible", {"w", -40, 960, 100, 50}, kDisplays, true},
        {"80x28 visible", {"w", -20, 954, 100, 50}, kDisplays, false},
        {"small window wholly visible", {"w", 10, 10, 50, 50}, kDisplays, false},
        {"zero width", {"w", 3000, 0, 0, 50}, kDisplays, false},
        {"no displays", {"w", 0, 0, 100, 100}, {}, true},
        {"split too thin on each", {"w", 940, 10, 120, 100}, two, true},
        {"split, enough on one", {"w", 900, 10, 180, 100}, two, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(needsRescue(c.window, c.displays), c.expected);
    }
}

TEST(OffscreenWindowRescue, AreasAndSpans) {
    const RescueWindow touching{"w", 1512, 0, 100, 100};
    EXPECT_EQ(intersectionArea(touching, kDisplays[0]), 0);
    const RescueWindow half{"w", 1412, 900, 200, 200};
    EXPECT_EQ(intersectionArea(half, kDisplays[0]), 100 * 82);
    EXPECT_EQ(visibleArea(half, {kDisplays[0], kDisplays[0]}), 2 * 100 * 82);
    EXPECT_EQ(maxIntersectionSpan(half, kDisplays), (Span{100, 82}));
    EXPECT_EQ(maxIntersectionSpan(half, {}), (Span{0, 0}));
    EXPECT_EQ(minimumVisibleSpan(50, 10, 28, 80), (Span{50, 10}));
    EXPECT_EQ(minimumVisibleSpan(-5, 100, -1, 80), (Span{0, 0}));
    EXPECT_EQ((RescueWindow{"w", 0, 0, -3, 10}).area(), 0);
}

TEST(OffscreenWindowRescue, PlacementsCascadeInsideTarget) {
    std::vector<RescueWindow> windows{offscreen("big", 2000, 1200), {"visible", 10, 10, 400, 300}};
    for (int i = 0; i < 24; ++i) windows.push_back(offscreen("w" + std::to_string(i)));
    const std::vector<RescuePlacement> result = placements(windows, kDisplays, kTarget);

    ASSERT_EQ(result.size(), 25u);  // the visible window is left alone
    EXPECT_EQ(result[0], (RescuePlacement{"big", 0, 25, 1512, 957, true}));
    EXPECT_EQ(result[1], (RescuePlacement{"w0", 24, 49, 800, 600, false}));
    // Offsets run 0, 24, ... 456 (limit 478); the 16th placement has its y held at 957 - 600.
    EXPECT_EQ(result[15], (RescuePlacement{"w14", 360, 382, 800, 600, false}));
    EXPECT_EQ(result[19].x, 456);
    // The 21st placement starts over at the corner.
    EXPECT_EQ(result[20], (RescuePlacement{"w19", 0, 25, 800, 600, false}));

    EXPECT_TRUE(placements(windows, kDisplays, DisplayLayoutRect{"t", 0, 0, 0, 100, true}).empty());
    EXPECT_TRUE(placements({}, kDisplays, kTarget).empty());
}

TEST(CaptureDisplayPicker, PreferredWithoutFallBackElseListOrder) {
    struct Case {
        const char* name;
        std::vector<uint32_t> available;
        std::set<uint32_t> active;
        std::optional<uint32_t> preferred;
        std::optional<uint32_t> current;
        std::optional<uint32_t> expected;
    };
    const Case cases[] = {
        {"preferred active, not offered", {1, 2}, {1, 2, 3}, 3, std::nullopt, std::nullopt},
        {"preferred offered, inactive", {1, 3}, {1}, 3, std::nullopt, std::nullopt},
        {"preferred wins over current", {1, 3}, {1, 3}, 3, 1, 3},
        {"current when no preferred", {1, 3}, {1, 3}, std::nullopt, 1, 1},
        {"list order", {5, 1}, {1, 5}, std::nullopt, std::nullopt, 5},
        {"first active", {5, 1}, {1}, std::nullopt, std::nullopt, 1},
        {"none active", {5, 1}, {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CaptureDisplayPicker::pick(c.available, c.active, c.preferred, c.current), c.expected);
    }
}

}  // namespace

TEST(OffscreenWindowRescue, WindowsReachingPastOurDisplayAreFittedInside) {
    //  +------------+-------+
    //  | physical P | ours  |   P 1000x800 at 0,0; ours 800x500 at 1000,0
    //  |            +-------+
    //  +------------+
    const DisplayLayoutRect ours{"V", 1000, 0, 800, 500, false};
    const std::vector<DisplayLayoutRect> others{{"P", 0, 0, 1000, 800, true}};
    struct Case { const char* name; RescueWindow window; std::vector<RescuePlacement> expected; };
    const Case cases[] = {
        {"inside", {"w", 1100, 50, 300, 200}, {}},
        {"past the right edge", {"w", 1600, 50, 300, 200}, {{"w", 1500, 50, 300, 200, false}}},
        {"past the bottom edge", {"w", 1100, 400, 300, 200}, {{"w", 1100, 300, 300, 200, false}}},
        {"larger than ours", {"w", 1200, 100, 900, 600}, {{"w", 1000, 0, 800, 500, true}}},
        {"straddling onto the physical display only", {"w", 900, 100, 300, 200}, {}},
        {"partly on the physical, partly beyond both", {"w", 900, 400, 300, 300}, {{"w", 1000, 200, 300, 300, false}}},
        {"not on ours at all", {"w", 2000, 600, 300, 300}, {}},
        {"empty", {"w", 1700, 50, 0, 200}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(placementsInside({c.window}, ours, others), c.expected);
    }
    // Coordinates at the ends of the 32-bit range neither overflow nor leave the display.
    const DisplayLayoutRect far{"V", INT32_MAX - 1000, INT32_MAX - 1000, 800, 500, false};
    const auto placed = placementsInside({{"w", INT32_MAX - 300, INT32_MAX - 600, 250, 250}}, far, {});
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].x, INT32_MAX - 450);
    EXPECT_EQ(placed[0].y, INT32_MAX - 750);
}
