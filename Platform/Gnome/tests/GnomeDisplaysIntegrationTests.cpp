// The GNOME display system against a real headless GNOME compositor: the listing, our own virtual
// display (a recorded virtual monitor) appearing at the requested size and going away, and an
// arrangement change the compositor takes or refuses as a whole.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Gnome/GnomeDisplaySystem.h"
#include "Platform/Gnome/testing/GnomeDesktopTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class GnomeDisplays : public GnomeDesktopTest {
protected:
    void SetUp() override {
        GnomeDesktopTest::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        displays_ = GnomeDisplaySystem::create(desktop_, &error);
        ASSERT_TRUE(displays_) << error;
    }

    std::optional<DisplayDescription> own() {
        auto active = displays_->activeDisplays();
        if (!active) return std::nullopt;
        for (const auto& display : *active) {
            if (display.hasOwnIdentity()) return display;
        }
        return std::nullopt;
    }

    std::unique_ptr<GnomeDisplaySystem> displays_;
};

TEST_F(GnomeDisplays, ListsTheCompositorsMonitorAsTheMainDisplay) {
    const auto active = displays_->activeDisplays();
    ASSERT_TRUE(active);
    ASSERT_EQ(active->size(), 1u);
    const DisplayDescription& main = active->front();
    EXPECT_TRUE(main.main);
    EXPECT_EQ(main.bounds, (DisplayRect{0, 0, 1280, 800}));
    EXPECT_EQ(main.rootBounds, (DisplayRect{0, 0, 1280, 800}));
    EXPECT_EQ(main.pixelWidth, 1280);
    EXPECT_FALSE(main.physical);
    EXPECT_FALSE(main.uuid.empty());
    EXPECT_EQ(displays_->display(main.id)->connector, main.connector);
    const auto modes = displays_->modes(main.id);
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.front().width, 1280);
    const auto state = displays_->outputState(main.id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->modeWidth, 1280);
    EXPECT_TRUE(state->main);
}

TEST_F(GnomeDisplays, OurVirtualDisplayAppearsAtTheRequestedSizeAndGoesAway) {
    auto queue = DispatchQueue::create("corvex.display.test");
    std::atomic<int> changes{0};
    auto observation = displays_->observe(queue, [&](const DisplayChangeEvent&) { ++changes; });
    VirtualDisplaySpec spec;
    spec.pixelWidth = 1024;
    spec.pixelHeight = 768;
    spec.name = "Remote display";
    spec.serial = 0x1234;
    const std::optional<DisplayID> id = displays_->createVirtualDisplay(spec);
    ASSERT_TRUE(id);
    const auto ours = own();
    ASSERT_TRUE(ours) << "our display is not listed";
    EXPECT_EQ(ours->id, *id);
    EXPECT_EQ(ours->pixelWidth, 1024);
    EXPECT_EQ(ours->pixelHeight, 768);
    EXPECT_EQ(ours->rootBounds.width, 1024);
    EXPECT_EQ(ours->productName, "Remote display");
    EXPECT_EQ(ours->serial, 0x1234u);
    EXPECT_FALSE(ours->main);
    EXPECT_FALSE(ours->physical);
    // Beside the main display, not over it.
    EXPECT_TRUE(ours->rootBounds.x >= 1280 || ours->rootBounds.y >= 800) << ours->rootBounds.x << "," << ours->rootBounds.y;

    ASSERT_TRUE(displays_->destroyVirtualDisplay(*id).ok());
    EXPECT_FALSE(own());
    EXPECT_EQ(displays_->activeDisplays()->size(), 1u);
    EXPECT_EQ(displays_->destroyVirtualDisplay(*id).fault(), DisplayFault::unknownDisplay);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (changes.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(changes.load(), 2) << "the observer missed the display coming and going";
}

TEST_F(GnomeDisplays, AnArrangementIsAppliedWholeOrRefusedWithNothingChanged) {
    VirtualDisplaySpec spec;
    spec.pixelWidth = 800;
    spec.pixelHeight = 600;
    spec.serial = 7;
    const std::optional<DisplayID> id = displays_->createVirtualDisplay(spec);
    ASSERT_TRUE(id);
    const auto before = own();
    ASSERT_TRUE(before);

    // Far from every other display: the compositor refuses a gap, and nothing moves.
    DisplayStatus refused = displays_->apply(DisplayConfiguration().moveOrigin(*id, 5000, 5000));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.fault(), DisplayFault::refused);
    EXPECT_EQ(own()->bounds, before->bounds);

    // Below the main display, touching it: taken.
    ASSERT_TRUE(displays_->apply(DisplayConfiguration().moveOrigin(*id, 0, 800)).ok());
    EXPECT_EQ(own()->bounds, (DisplayRect{0, 800, 800, 600}));
    EXPECT_TRUE(displays_->destroyVirtualDisplay(*id).ok());
}

}  // namespace
