#include "Platform/Core/SystemLoad.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

TEST(SystemLoad, CpuTicksComeFromTheSummaryLineInUserSystemIdleNiceOrder) {
    const auto ticks = SystemLoad::parseCpuTicks("cpu  100 7 50 900 3 0 1 0 0 0\ncpu0 1 2 3 4\n");
    ASSERT_TRUE(ticks.has_value());
    EXPECT_EQ(*ticks, (std::array<uint32_t, 4>{100, 50, 900, 7}));
    // Counters beyond 32 bits keep their low bits; the sampler works modulo 2^32.
    EXPECT_EQ((*SystemLoad::parseCpuTicks("cpu 4294967297 0 0 0"))[0], 1u);
    EXPECT_FALSE(SystemLoad::parseCpuTicks("cpu0 1 2 3 4\n").has_value());
    EXPECT_FALSE(SystemLoad::parseCpuTicks("cpu 1 2").has_value());
}

TEST(SystemLoad, CpuTicksOfAProcessorSetSumTheirOwnLines) {
    // A host held to processors 0 and 2 of four: their load, not the machine's.
    const std::string stat = "cpu  400 0 40 400 0\ncpu0 100 1 10 50\ncpu1 100 0 10 150\ncpu2 100 2 10 50\ncpu3 100 0 10 150\n"
                             "intr 5\ncpu10 9 9 9 9\n";
    const auto ticks = SystemLoad::parseCpuTicks(stat, {0, 2});
    ASSERT_TRUE(ticks.has_value());
    EXPECT_EQ(*ticks, (std::array<uint32_t, 4>{200, 20, 100, 3}));
    EXPECT_EQ(*SystemLoad::parseCpuTicks(stat, {10}), (std::array<uint32_t, 4>{9, 9, 9, 9})) << "cpu10 is not cpu1";
    EXPECT_FALSE(SystemLoad::parseCpuTicks(stat, {0, 7}).has_value()) << "a processor without a line";
}

TEST(SystemLoad, TheHottestZoneAgainstItsTripPointsGivesTheLevel) {
    char tmpl[] = "/tmp/orvane-thermal-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    auto zone = [&](const std::string& name, long long temp, std::vector<std::pair<std::string, long long>> trips) {
        const auto dir = root / name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "temp") << temp << "\n";
        for (size_t i = 0; i < trips.size(); ++i) {
            std::ofstream(dir / ("trip_point_" + std::to_string(i) + "_type")) << trips[i].first << "\n";
            std::ofstream(dir / ("trip_point_" + std::to_string(i) + "_temp")) << trips[i].second << "\n";
        }
    };
    EXPECT_EQ(SystemLoad::thermalState(root.string()), 0);
    zone("thermal_zone0", 40000, {{"passive", 90000}, {"critical", 105000}});
    EXPECT_EQ(SystemLoad::thermalState(root.string()), 0);
    zone("thermal_zone1", 82000, {{"passive", 90000}, {"critical", 105000}});
    EXPECT_EQ(SystemLoad::thermalState(root.string()), 1);
    zone("thermal_zone2", 90000, {{"passive", 90000}, {"critical", 105000}});
    EXPECT_EQ(SystemLoad::thermalState(root.string()), 2);
    zone("thermal_zone3", 101000, {{"critical", 105000}});
    EXPECT_EQ(SystemLoad::thermalState(root.string()), 3);
    zone("cooling_device0", 200000, {});  // not a thermal zone
    EXPECT_EQ(SystemLoad::thermalState(root.string()), 3);
    std::filesystem::remove_all(root);
}
