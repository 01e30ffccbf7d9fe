#include "CorvexAgent/Display/VirtualDisplayShim.h"

#include "Platform/Core/UserDefaults.h"
#include "Platform/Fake/FakeDisplaySystem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <tuple>
#include <unistd.h>

namespace {

using Modes = std::vector<VirtualDisplayModeSpec>;

TEST(VirtualDisplayPlan, ClampsSizesAndListsModes)
{
    struct Case {
        const char* name;
        uint32_t width, height, hiDPI;
        double rate;
        int pixelWidth, pixelHeight;
        double mmWidth, mmHeight;
        Modes modes;
    };
    const double hiMm = 25.4 * 5120 / 220;
    const Case cases[] = {
        {"a small request is made at its own size", 1000, 500, 1, 120, 1000, 500, 600, 300,
         {{1000, 500, 120}, {1000, 500, 60}}},
        {"a tiny request grows to the minimum", 200, 100, 1, 120, 320, 200, 600, 375, {{320, 200, 120}, {320, 200, 60}}},
        {"5K HiDPI at 120 Hz: table size equal to the point size is not repeated", 5120, 2880, 2, 120, 5120, 2880,
         hiMm, 2880.0 / 5120 * hiMm, {{2560, 1440, 120}, {2560, 1440, 60}, {5120, 2880, 120}}},
        {"table sizes too large when doubled are left out", 3560, 2504, 2, 120, 3560, 2504, 25.4 * 3560 / 220,
         2504.0 / 3560 * (25.4 * 3560 / 220), {{1780, 1252, 120}, {1780, 1252, 60}, {3560, 2504, 120}}},
        {"odd standard width cut to a multiple of 2", 1921, 1080, 1, 60, 1920, 1080, 600, 337.5, {{1920, 1080, 60}}},
        {"HiDPI width cut to a multiple of 4", 1922, 1080, 2, 60, 1920, 1080, 25.4 * 1920 / 220,
         1080.0 / 1920 * (25.4 * 1920 / 220), {{960, 540, 60}, {1920, 1080, 60}}},
        {"a wide standard display keeps the 200 mm minimum height", 7680, 720, 1, 60, 7680, 720, 600, 200,
         {{7680, 720, 60}}},
        {"a matching table size that fits is offered", 5120, 2880, 1, 60, 5120, 2880, 600, 337.5,
         {{5120, 2880, 60}, {2560, 1440, 60}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = VirtualDisplayShim::plan(c.width, c.height, c.hiDPI, c.rate);
        EXPECT_EQ(p.pixelWidth, c.pixelWidth);
        EXPECT_EQ(p.pixelHeight, c.pixelHeight);
        EXPECT_NEAR(p.widthMillimeters, c.mmWidth, 1e-9);
        EXPECT_NEAR(p.heightMillimeters, c.mmHeight, 1e-9);
        EXPECT_EQ(p.modes, c.modes);
    }
}

class VirtualDisplayShimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("vdshim-" + std::to_string(::getpid()) + "-" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        defaults_ = std::make_unique<UserDefaults>((dir_ / "defaults.json").string());
        system_ = std::make_shared<FakeDisplaySystem>();
        system_->addOutput("DP-1", 0, 0, 1920, 1080);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    VirtualDisplayShim makeShim()
    {
        VirtualDisplayShim::Environment env;
        env.displays = system_;
        env.defaults = defaults_.get();
        env.wallClockSeconds = [this] { return clock_; };
        env.processID = [this] { return pid_; };
        env.bootTime = [this] { return boot_; };
        env.diagnostics = [this](const std::string& line) { lines_.push_back(line); };
        return VirtualDisplayShim(env);
    }

    std::optional<DisplayDescription> ours(DisplayID id) { return system_->display(id); }

    std::filesystem::path dir_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<FakeDisplaySystem> system_;
    uint32_t clock_ = 1000000;
    uint32_t pid_ = 4242;
    uint64_t boot_ = 555;
    std::vector<std::string> lines_;
};

// The display is given its whole mode list, in X pixels, its own size first.
TEST_F(VirtualDisplayShimTest, TheDisplayOffersItsModeList)
{
    system_->offerVirtualModes(true);
    auto shim = makeShim();
    std::shared_ptr<VirtualDisplayHandle> handle;
    const DisplayID id = shim.create(3000, 2000, 2, "Ours", handle, 120);
    ASSERT_NE(id, 0u);
    std::vector<std::tuple<int, int, double>> offered;
    for (const auto& m : system_->modes(id)) offered.emplace_back(m.width, m.height, m.refreshHz);
    EXPECT_EQ(offered, (std::vector<std::tuple<int, int, double>>{{1500, 1000, 120}, {1500, 1000, 60}, {3000, 2000, 120}}));
}

TEST_F(VirtualDisplayShimTest, PreferredSerialIsKeptAndUsedOncePerBoot)
{
    const uint32_t made = 1000000u ^ 4242u;
    {
        auto shim = makeShim();
        std::shared_ptr<VirtualDisplayHandle> handle;
        DisplayID id = shim.create(3000, 2000, 2, "Ours", handle, 120);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle->serial(), made);
        EXPECT_EQ(defaults_->integer(VirtualDisplayShim::kSerialKey), int64_t(made));
        EXPECT_EQ(defaults_->integer(VirtualDisplayShim::kSerialBootKey), 555);
        auto d = ours(id);
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->hasOwnIdentity());
        // HiDPI on X is point-sized: 1500 x 1000 pixels, a quarter of what a full-pixel display costs.
        EXPECT_EQ(d->pixelWidth, 1500);
        EXPECT_EQ(d->pixelHeight, 1000);
        EXPECT_EQ(d->productName, "Ours");
        EXPECT_EQ(lines_.back(), "[CVVDisplay] 创建成功 displayID=" + std::to_string(id) + " serial=" +
                                     std::to_string(made) + "\n");

        // A second display of the same process takes a fallback serial.
        std::shared_ptr<VirtualDisplayHandle> second;
        ASSERT_NE(shim.create(1920, 1080, 1, "Ours", second, 60), 0u);
        EXPECT_EQ(second->serial(), clock_ + 1);

        // Dropping the handle removes the display.
        VirtualDisplayShim::destroy(handle);
        EXPECT_FALSE(ours(id));
    }
    {
        // A later launch in the same boot starts with a fallback serial.
        auto shim = makeShim();
        std::shared_ptr<VirtualDisplayHandle> handle;
        ASSERT_NE(shim.create(1920, 1080, 1, "Ours", handle, 60), 0u);
        EXPECT_EQ(handle->serial(), clock_ + 1);
    }
    {
        // After a reboot the stored serial is used again.
        boot_ = 777;
        auto shim = makeShim();
        std::shared_ptr<VirtualDisplayHandle> handle;
        ASSERT_NE(shim.create(1920, 1080, 1, "Ours", handle, 60), 0u);
        EXPECT_EQ(handle->serial(), made);
    }
}

TEST_F(VirtualDisplayShimTest, StoredSerialOfZeroOrBelowCountsAsMissing)
{
    for (int64_t stored : {int64_t(0), int64_t(-5)}) {
        SCOPED_TRACE(stored);
        defaults_->setInteger(VirtualDisplayShim::kSerialKey, stored);
        pid_ = 1000000;  // time XOR pid is 0: the serial becomes 1
        auto shim = makeShim();
        std::shared_ptr<VirtualDisplayHandle> handle;
        ASSERT_NE(shim.create(1920, 1080, 1, "Ours", handle, 60), 0u);
        EXPECT_EQ(handle->serial(), 1u);
        EXPECT_EQ(defaults_->integer(VirtualDisplayShim::kSerialKey), 1);
        boot_ += 1;  // next round: a new boot
    }
}

TEST_F(VirtualDisplayShimTest, RefusedCreationRetriesOnceThenFailsCleanly)
{
    auto shim = makeShim();
    std::shared_ptr<VirtualDisplayHandle> handle;
    system_->failNextCreate();
    DisplayID id = shim.create(1920, 1080, 1, "Ours", handle, 60);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(handle->serial(), clock_ + 1);  // the retry used a fallback serial
    EXPECT_EQ(lines_.front(), "[CVVDisplay] initWithDescriptor 返回 nil (serial=" + std::to_string(1000000u ^ 4242u) +
                                  " attempt=0)\n");

    // Connection lost: both attempts fail, the slot stays empty and nothing is left behind.
    std::shared_ptr<VirtualDisplayHandle> second = handle;
    system_->setConnectionLost(true);
    EXPECT_EQ(shim.create(1920, 1080, 1, "Ours", second, 60), 0u);
    EXPECT_FALSE(second);
    system_->setConnectionLost(false);
    EXPECT_EQ(system_->createCount(), 1);

    // No display system at all.
    VirtualDisplayShim::Environment env;
    env.diagnostics = [this](const std::string& line) { lines_.push_back(line); };
    VirtualDisplayShim none(env);
    EXPECT_EQ(none.create(1920, 1080, 1, "Ours", second, 60), 0u);
    EXPECT_EQ(lines_.back(), "[CVVDisplay] 私有类不存在\n");
}

}  // namespace
