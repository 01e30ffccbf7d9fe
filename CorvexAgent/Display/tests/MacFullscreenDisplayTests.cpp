// The full-screen lease on the simulated display system: fitting, native switch with its crash
// record, restore at the end, the launch-time repair, and the mirror onto a virtual display.

#include "CorvexAgent/Display/MacFullscreenDisplay.h"

#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Fake/FakeDisplaySystem.h"
#include "Platform/Fake/ManualLoop.h"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace {

VirtualDisplayRequest fullscreen(int64_t width, int64_t height, bool hiDPI = true) {
    VirtualDisplayRequest r;
    r.enabled = true;
    r.width = width;
    r.height = height;
    r.hiDPI = hiDPI;
    r.macFullscreen = true;
    return r;
}

DisplayMode mode(int width, int height, double hz = 60) { return DisplayMode{0, width, height, hz, false}; }

class Lease : public ::testing::Test {
protected:
    Lease() {
        char tmpl[] = "/tmp/orvane-lease-XXXXXX";
        dir = ::mkdtemp(tmpl);
        defaults = std::make_unique<UserDefaults>(dir + "/settings.json");
        FakeDisplaySystem::Output laptop;
        laptop.connector = "eDP-1";
        laptop.modes = {mode(1920, 1080), mode(1512, 982), mode(3024, 1964), mode(1440, 900)};
        screen = fake->addOutput(laptop);
        fake->setPrimary(screen);
        lease = makeLease();
    }
    ~Lease() override { std::filesystem::remove_all(dir); }

    std::unique_ptr<MacFullscreenDisplay> makeLease() {
        MacFullscreenDisplay::Environment env;
        env.displays = fake;
        env.defaults = defaults.get();
        env.currentID = [this] { return std::optional<DisplayID>(screen); };
        env.isSelectable = [this](DisplayID id) { return fake->isActive(id); };
        env.isOwnedVirtual = [](DisplayID) { return false; };
        return std::make_unique<MacFullscreenDisplay>(env);
    }
    std::optional<bool> apply(const VirtualDisplayRequest& request, const std::string& owner = "owner-1") {
        std::optional<bool> result;
        lease->apply(request, owner, [&](bool ok) { result = ok; });
        return result;
    }
    uint32_t modeID(int width) {
        for (const auto& m : fake->modes(screen)) {
            if (m.width == width) return m.id;
        }
        return 0;
    }
    uint32_t currentModeID() { return fake->outputState(screen)->modeID; }

    std::string dir;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<FakeDisplaySystem> fake = std::make_shared<FakeDisplaySystem>();
    DisplayID screen = 0;
    std::unique_ptr<MacFullscreenDisplay> lease;
};

}  // namespace

TEST_F(Lease, AFittingDisplayIsLeasedAsItIs) {
    EXPECT_EQ(apply(fullscreen(3840, 2160)), true);
    EXPECT_TRUE(lease->isActive("owner-1"));
    EXPECT_FALSE(lease->isActive("owner-2"));
    EXPECT_EQ(fake->applyCount(), 0);
    EXPECT_FALSE(defaults->string(MacFullscreenDisplay::kRecoveryKey));
}

TEST_F(Lease, RequestsOutOfRangeFailAtOnce) {
    VirtualDisplayRequest disabled = fullscreen(3840, 2160);
    disabled.enabled = false;
    VirtualDisplayRequest noHeight = fullscreen(3840, 2160);
    noHeight.height.reset();
    for (const auto& request : {fullscreen(0, 0), fullscreen(7681, 1000), fullscreen(1000, 4321), disabled, noHeight}) {
        EXPECT_EQ(apply(request), false);
        EXPECT_FALSE(lease->hasLease());
    }
    EXPECT_EQ(fake->applyCount(), 0);
}

TEST_F(Lease, NativeSwitchIsRecordedAndUndoneAtTheEnd) {
    const uint32_t original = currentModeID();
    EXPECT_EQ(apply(fullscreen(3024, 1964)), true);
    EXPECT_EQ(currentModeID(), modeID(1512));  // HiDPI: a target of 1512 wide
    const auto record = NativeModeRecovery::fromJSON(defaults->string(MacFullscreenDisplay::kRecoveryKey).value_or(""));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->display, screen);
    EXPECT_EQ(uint32_t(record->original), original);
    EXPECT_EQ(uint32_t(record->applied), modeID(1512));
    EXPECT_TRUE(lease->isActive("owner-1"));

    // The same owner and size again changes nothing; another owner is refused and leaves it alone.
    const int applies = fake->applyCount();
    EXPECT_EQ(apply(fullscreen(3024, 1964)), true);
    EXPECT_EQ(apply(fullscreen(3840, 2160), "owner-2"), false);
    EXPECT_EQ(fake->applyCount(), applies);
    lease->end(std::string("owner-2"));
    EXPECT_TRUE(lease->isActive("owner-1"));

    lease->end(std::string("owner-1"));
    EXPECT_EQ(currentModeID(), original);
    EXPECT_FALSE(defaults->string(MacFullscreenDisplay::kRecoveryKey));
    EXPECT_FALSE(lease->isActive("owner-1"));
}

TEST_F(Lease, ANewSizeReplacesTheOwnersLeaseFirst) {
    ASSERT_EQ(apply(fullscreen(3024, 1964)), true);
    EXPECT_EQ(apply(fullscreen(3000, 1200)), false);  // nothing has that shape: back to the original
    EXPECT_EQ(currentModeID(), modeID(1920));
    EXPECT_FALSE(lease->hasLease());
    EXPECT_FALSE(defaults->string(MacFullscreenDisplay::kRecoveryKey));
}

TEST_F(Lease, NeverReconfiguresWithASecondDisplayOnline) {
    fake->addOutput("HDMI-1", 1920, 0, 1920, 1080);
    EXPECT_EQ(apply(fullscreen(3024, 1964)), false);
    EXPECT_EQ(fake->applyCount(), 0);
    EXPECT_FALSE(lease->hasLease());
}

TEST_F(Lease, ModesRankByDistanceThenPixelWidthThenRefresh) {
    const std::vector<DisplayMode> modes = {mode(1500, 974), mode(1512, 982, 60), mode(1524, 990),
                                            mode(1512, 982, 120), mode(1920, 1080)};
    const auto ranked = MacFullscreenDisplay::rankedModes(modes, fullscreen(3024, 1964));
    ASSERT_EQ(ranked.size(), 4u);  // 1920x1080 has another shape
    EXPECT_EQ(ranked[0].refreshHz, 120);
    EXPECT_EQ(ranked[1].refreshHz, 60);
    EXPECT_EQ(ranked[2].width, 1524);  // equally far from 1512: the larger one first
    EXPECT_EQ(ranked[3].width, 1500);
    EXPECT_EQ(MacFullscreenDisplay::rankedModes(modes, fullscreen(1512, 982, false))[0].width, 1512);
}

TEST_F(Lease, UnpluggedWhileSwitchedEndsWithoutReconfiguring) {
    ASSERT_EQ(apply(fullscreen(3024, 1964)), true);
    fake->setConnected(screen, false);
    const int applies = fake->applyCount();
    lease->end(std::nullopt);
    EXPECT_EQ(fake->applyCount(), applies);
    EXPECT_FALSE(defaults->string(MacFullscreenDisplay::kRecoveryKey));
}

TEST_F(Lease, LaunchRepairsOnlyAnUnchangedSwitch) {
    const uint32_t original = currentModeID();
    ASSERT_EQ(apply(fullscreen(3024, 1964)), true);
    lease.reset();  // the crash: the lease is gone, the record and the mode stay
    ASSERT_TRUE(defaults->string(MacFullscreenDisplay::kRecoveryKey));

    makeLease()->recoverAfterUncleanExit();
    EXPECT_EQ(currentModeID(), original);
    EXPECT_FALSE(defaults->string(MacFullscreenDisplay::kRecoveryKey));

    // The user picked another mode meanwhile: the record is only forgotten.
    lease = makeLease();
    ASSERT_EQ(apply(fullscreen(3024, 1964)), true);
    lease.reset();
    ASSERT_TRUE(fake->apply(DisplayConfiguration().setMode(screen, modeID(1440))).ok());
    makeLease()->recoverAfterUncleanExit();
    EXPECT_EQ(currentModeID(), modeID(1440));
    EXPECT_FALSE(defaults->string(MacFullscreenDisplay::kRecoveryKey));

    // A record that cannot be read stays for a later, wiser build.
    defaults->setString(MacFullscreenDisplay::kRecoveryKey, "{\"display\":1}");
    makeLease()->recoverAfterUncleanExit();
    EXPECT_TRUE(defaults->string(MacFullscreenDisplay::kRecoveryKey));
}

namespace {

// The virtual display path: no native mode has the requested shape, so a display of that size is made
// and the screen mirrors it (on the main queue's loop).
class MirrorLease : public Lease {
protected:
    MirrorLease() {
        resetTarget();
        VirtualDisplayShim::Environment shimEnv;
        shimEnv.displays = fake;
        shimEnv.defaults = defaults.get();
        shimEnv.wallClockSeconds = [] { return 5000u; };
        shimEnv.processID = [] { return 7u; };
        shimEnv.bootTime = [] { return uint64_t(1); };
        shim = std::make_shared<VirtualDisplayShim>(shimEnv);
        lease = makeMirrorLease();
    }
    ~MirrorLease() override {
        lease.reset();
        resetTarget();
    }
    static void resetTarget() {
        std::lock_guard guard(DisplayTarget::lock());
        DisplayTarget::values() = DisplayTarget::Values{};
    }
    std::unique_ptr<MacFullscreenDisplay> makeMirrorLease() {
        MacFullscreenDisplay::Environment env;
        env.displays = fake;
        env.defaults = defaults.get();
        // Capture follows the mirror once it is selected, as DisplayTarget::currentID does.
        env.currentID = [this] { return std::optional<DisplayID>(DisplayTarget::selectedID().value_or(screen)); };
        env.isSelectable = [this](DisplayID id) { return fake->isActive(id); };
        env.isOwnedVirtual = [](DisplayID) { return false; };
        env.shim = shim;
        env.mainQueue = main;
        env.mirrorDisplayName = "Orvane Full Screen";
        return std::make_unique<MacFullscreenDisplay>(env);
    }
    std::optional<DisplayDescription> ours() {
        for (const auto& d : fake->activeDisplays().value_or(std::vector<DisplayDescription>{})) {
            if (d.hasOwnIdentity()) return d;
        }
        return std::nullopt;
    }

    ManualLoop loop;
    DispatchQueuePtr main = loop.makeQueue("main");
    std::shared_ptr<VirtualDisplayShim> shim;
};

}  // namespace

TEST_F(MirrorLease, AShapeWithoutANativeModeIsMirroredOntoAVirtualDisplayAndUndoneAtTheEnd) {
    const uint32_t original = currentModeID();
    std::optional<bool> result;
    lease->apply(fullscreen(2400, 1000, false), "owner-1", [&](bool ok) { result = ok; });
    EXPECT_FALSE(result);  // completes from the checks on the main queue
    loop.advance(0.1);
    ASSERT_EQ(result, true);

    const auto virtualDisplay = ours();
    ASSERT_TRUE(virtualDisplay);
    EXPECT_EQ(virtualDisplay->productName, "Orvane Full Screen");
    EXPECT_EQ(virtualDisplay->bounds, (DisplayRect{0, 0, 2400, 1000}));  // over the screen, from its origin
    EXPECT_EQ(fake->display(screen)->bounds, (DisplayRect{0, 0, 1920, 1080}));
    EXPECT_TRUE(fake->display(screen)->mirrored);
    EXPECT_TRUE(fake->display(screen)->main);
    EXPECT_EQ(currentModeID(), original);
    EXPECT_EQ(DisplayTarget::mirrorID(), virtualDisplay->id);
    EXPECT_EQ(DisplayTarget::selectedID(), virtualDisplay->id);
    EXPECT_TRUE(lease->isActive("owner-1"));
    EXPECT_FALSE(defaults->string(MacFullscreenDisplay::kRecoveryKey));

    lease->end(std::string("owner-1"));
    EXPECT_FALSE(ours());
    EXPECT_FALSE(fake->display(virtualDisplay->id));
    EXPECT_FALSE(fake->display(screen)->mirrored);
    EXPECT_EQ(fake->display(screen)->bounds, (DisplayRect{0, 0, 1920, 1080}));
    EXPECT_EQ(DisplayTarget::selectedID(), screen);
    EXPECT_FALSE(DisplayTarget::mirrorID());
    EXPECT_EQ(fake->destroyCount(), 1);
}

TEST_F(MirrorLease, EndingWhileTheMirrorSettlesNeverCompletes) {
    std::optional<bool> result;
    lease->apply(fullscreen(2400, 1000, false), "owner-1", [&](bool ok) { result = ok; });
    ASSERT_TRUE(ours());  // made, mirror under way
    lease->end(std::nullopt);
    loop.advance(5.0);
    EXPECT_FALSE(result);
    EXPECT_FALSE(ours());
    EXPECT_FALSE(DisplayTarget::mirrorID());
}

TEST_F(MirrorLease, NoVirtualDisplayWhenOthersWouldMove) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a second display online", [this] { fake->addOutput("HDMI-1", 1920, 0, 1920, 1080); }},
        {"a session display of ours exists", [] { DisplayTarget::setVirtualID(DisplayID(0x9999)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(apply(fullscreen(2400, 1000, false)), false);
        EXPECT_FALSE(lease->hasLease());
        EXPECT_EQ(fake->createCount(), 0);
        EXPECT_EQ(fake->applyCount(), 0);
    }
}
