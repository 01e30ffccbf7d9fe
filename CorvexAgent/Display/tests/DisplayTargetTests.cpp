#include "CorvexAgent/Display/DisplayTarget.h"

#include "Platform/Fake/FakeDisplaySystem.h"

#include <gtest/gtest.h>

namespace {

using DisplayTarget::Geometry;
using DisplayTarget::SessionVirtualDisplayMode;
using DisplayTarget::Size;

// Two physical displays and, on demand, one of ours:
//
//   [A 0,0 1920x1080 (main)][B 1920,0 2560x1440][ours, right of B]
class DisplayTargetTest : public ::testing::Test {
protected:
    // The values are process-wide: start from and leave behind what a fresh process has, so other tests
    // of this binary (run in one process) see no selection and no virtual display.
    static void resetValues()
    {
        std::lock_guard guard(DisplayTarget::lock());
        DisplayTarget::values() = DisplayTarget::Values{};
    }

    void SetUp() override
    {
        resetValues();
        system_ = std::make_shared<FakeDisplaySystem>();
        a_ = system_->addOutput("DP-1", 0, 0, 1920, 1080);
        b_ = system_->addOutput("DP-2", 1920, 0, 2560, 1440);
        DisplayTarget::setDisplaySystem(system_);
    }
    void TearDown() override
    {
        DisplayTarget::setDisplaySystem(nullptr);
        resetValues();
    }

    DisplayID addOurs(uint32_t serial = 7)
    {
        VirtualDisplaySpec request;
        request.pixelWidth = 3840;
        request.pixelHeight = 2160;
        request.serial = serial;
        auto id = system_->createVirtualDisplay(request);
        EXPECT_TRUE(id);
        return id.value_or(0);
    }

    std::shared_ptr<FakeDisplaySystem> system_;
    DisplayID a_ = 0;
    DisplayID b_ = 0;
};

TEST_F(DisplayTargetTest, CurrentIdFollowsSelectionVirtualDisplayAndMain)
{
    DisplayID ours = addOurs();
    DisplayID leftover = addOurs(8);   // carries our identity, but no value of this process names it
    constexpr DisplayID notYetActive = 0x9999;
    constexpr DisplayID unplugged = 0x4242;

    struct Case {
        const char* name;
        std::optional<DisplayID> selected;
        std::optional<DisplayID> virtualID;
        DisplayID expected;
    };
    const Case cases[] = {
        {"nothing set: the main display", std::nullopt, std::nullopt, a_},
        {"a selectable selection wins", b_, ours, b_},
        {"our virtual display", std::nullopt, ours, ours},
        {"virtual display not active yet", std::nullopt, notYetActive, notYetActive},
        {"virtualID naming someone else's display", std::nullopt, b_, a_},
        {"selection unplugged, virtual display present", unplugged, ours, ours},
        {"selection unplugged, no virtual display", unplugged, std::nullopt, a_},
        {"selecting a leftover of ours is ignored", leftover, std::nullopt, a_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayTarget::setSelectedID(c.selected);
        DisplayTarget::setVirtualID(c.virtualID);
        EXPECT_EQ(DisplayTarget::currentID(), c.expected);
        auto geometry = DisplayTarget::currentGeometry();
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->id, c.expected);
    }

    DisplayTarget::setVirtualID(b_);
    EXPECT_FALSE(DisplayTarget::isSelectable(b_));
    EXPECT_FALSE(DisplayTarget::isOwnedVirtual(b_));
}

TEST_F(DisplayTargetTest, OurDisplaysAreOwnedOnlyWhileNamedAndLeftoversNeverListed)
{
    DisplayID ours = addOurs();
    // Even as the main display, a leftover of ours is never chosen or listed.
    ASSERT_TRUE(system_->apply(DisplayConfiguration().setMain(ours)).ok());

    EXPECT_FALSE(DisplayTarget::isOwnedVirtual(ours));
    EXPECT_FALSE(DisplayTarget::isSelectable(ours));
    EXPECT_EQ(DisplayTarget::systemMainID(), a_);
    auto listed = DisplayTarget::activeDisplays(std::nullopt);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, a_);
    EXPECT_EQ(listed[1].id, b_);

    // Named as the lease's mirror it is ours, selectable, the main display, and listed as virtual.
    DisplayTarget::setMirrorID(ours);
    EXPECT_TRUE(DisplayTarget::isOwnedVirtual(ours));
    EXPECT_TRUE(DisplayTarget::isSelectable(ours));
    EXPECT_EQ(DisplayTarget::systemMainID(), ours);
    listed = DisplayTarget::activeDisplays(std::nullopt);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed[2].isVirtual);
    EXPECT_FALSE(listed[0].isVirtual);

    // Inactive displays are neither selectable nor owned.
    ASSERT_TRUE(system_->destroyVirtualDisplay(ours).ok());
    EXPECT_FALSE(DisplayTarget::isOwnedVirtual(ours));
    EXPECT_FALSE(DisplayTarget::isSelectable(ours));
}

TEST_F(DisplayTargetTest, GeometryFollowsTheBoundsOrientationAndFallsBack)
{
    FakeDisplaySystem::Output rotated;
    rotated.connector = "HDMI-1";
    rotated.modes = {DisplayMode{0, 3840, 2160, 60, true}};
    rotated.x = 4480;
    rotated.rotation = 2;  // a quarter turn: bounds 2160 wide, the mode still says 3840
    DisplayID portrait = system_->addOutput(rotated);
    DisplayID sliver = system_->addOutput("DP-3", 0, 1440, 1, 600);

    struct Case {
        const char* name;
        DisplayID id;
        Size points;
        std::optional<Size> pixels;
    };
    const Case cases[] = {
        {"landscape", b_, {2560, 1440}, Size{2560, 1440}},
        {"rotated: pixels follow the bounds", portrait, {2160, 3840}, Size{2160, 3840}},
        {"bounds 1 wide: fallback points, which the pixels then follow", sliver, {1920, 1080}, Size{600, 1}},
        {"unknown display", 0x4242, {1920, 1080}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Geometry g = DisplayTarget::geometry(c.id);
        EXPECT_EQ(g.id, c.id);
        EXPECT_EQ(g.points, c.points);
        EXPECT_EQ(g.pixels, c.pixels);
    }
}

TEST_F(DisplayTargetTest, ListsDisplaysWithNamesAndTheCurrentGeometry)
{
    DisplayID leftover = addOurs(9);   // sits between B and C in the list, and is skipped
    DisplayID c = system_->addOutput("DP-3", 8320, 0, 1280, 1024);
    std::vector<uint8_t> edid(128, 0);
    // A minimal EDID base block naming the monitor "Studio".
    const uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC, 0x01, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    const uint8_t name[] = {0, 0, 0, 0xFC, 0, 'S', 't', 'u', 'd', 'i', 'o', 0x0A};
    std::copy(std::begin(name), std::end(name), edid.begin() + 54);
    system_->setEdid(c, edid);

    Geometry current{b_, {2560.7, 1440.2}, std::nullopt};  // fractions dropped, pixels absent
    auto listed = DisplayTarget::activeDisplays(current);
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& row : listed) EXPECT_NE(row.id, leftover);

    DisplayTarget::ListedDisplay first{a_, DisplayTarget::kNumberedDisplayKey, 1, 1920, 1080, false, false, 1920, 1080};
    DisplayTarget::ListedDisplay second{b_, DisplayTarget::kNumberedDisplayKey, 2, 2560, 1440, true, false,
                                        std::nullopt, std::nullopt};
    DisplayTarget::ListedDisplay third{c, "Studio", std::nullopt, 1280, 1024, false, false, 1280, 1024};
    EXPECT_EQ(listed[0], first);
    EXPECT_EQ(listed[1], second);
    EXPECT_EQ(listed[2], third);
}

TEST_F(DisplayTargetTest, LostDisplayListGivesNothingToChoose)
{
    system_->setConnectionLost(true);
    EXPECT_EQ(DisplayTarget::systemMainID(), std::nullopt);
    EXPECT_EQ(DisplayTarget::currentID(), std::nullopt);
    EXPECT_EQ(DisplayTarget::currentGeometry(), std::nullopt);
    EXPECT_TRUE(DisplayTarget::activeDisplays(std::nullopt).empty());
    EXPECT_FALSE(DisplayTarget::isSelectable(a_));
}

TEST_F(DisplayTargetTest, VirtualIdChangeClearsTheRequestedMode)
{
    const SessionVirtualDisplayMode mode{1280, 720, 2560, 1440};
    struct Case {
        const char* name;
        std::optional<DisplayID> next;
        bool kept;
    };
    const Case cases[] = {{"5 to 5", 5, true}, {"5 to 6", 6, false}, {"5 to none", std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayTarget::setVirtualID(5);
        DisplayTarget::setRequestedVirtualMode(mode);
        DisplayTarget::setVirtualID(c.next);
        EXPECT_EQ(DisplayTarget::requestedVirtualMode().has_value(), c.kept);
    }
}

TEST_F(DisplayTargetTest, FollowSessionDisplayClearsTheSelectionUnlessTheLocalUserOwnsIt)
{
    struct Case {
        const char* name;
        bool enabled;
        std::optional<DisplayID> virtualID;
        bool locallyOwned;
        bool cleared;
    };
    const Case cases[] = {
        {"off, no virtual display", false, std::nullopt, false, false},
        {"off, virtual display", false, 5, false, true},
        {"on, no virtual display", true, std::nullopt, false, true},
        {"on, locally owned", true, 5, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayTarget::setSelectedID(b_);
        DisplayTarget::setVirtualID(c.virtualID);
        DisplayTarget::setLocallyOwned(c.locallyOwned);
        DisplayTarget::followSessionDisplay(c.enabled);
        EXPECT_EQ(!DisplayTarget::selectedID().has_value(), c.cleared);
    }
}

}  // namespace
