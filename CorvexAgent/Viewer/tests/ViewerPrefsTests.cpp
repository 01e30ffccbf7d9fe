#include "CorvexAgent/Viewer/ViewerPrefs.h"
#include "Platform/Core/UserDefaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

const std::vector<std::string> codecs = {"opus", "aac-lc"};

struct Expected {
    ViewerQualityPreset preset;
    ViewerViewport viewport;
    int64_t fps;
    double mbps;
    int64_t edge;
};

}  // namespace

TEST(ViewerQualityRequest, PresetsAndViewports) {
    const Expected cases[] = {
        {ViewerQualityPreset::automatic, {2560, 1440}, 60, 26.5, 2560},
        {ViewerQualityPreset::clarity60, {2560, 1440}, 60, 40, 2560},
        {ViewerQualityPreset::high, {2560, 1440}, 120, 60, 2560},
        {ViewerQualityPreset::eco, {2560, 1440}, 30, 6, 1920},
        {ViewerQualityPreset::automatic, {1920, 1080}, 60, 15.0, 1920},
        {ViewerQualityPreset::automatic, {800, 600}, 60, 10, 960},
        {ViewerQualityPreset::automatic, {7000, 3000}, 60, 50, 6144},
        {ViewerQualityPreset::eco, {7000, 3000}, 30, 6, 1920},
        {ViewerQualityPreset::automatic, {0, 0}, 60, 20, 960},
        {ViewerQualityPreset::clarity60, {0, 0}, 60, 40, 960},
        {ViewerQualityPreset::high, {0, 0}, 120, 40, 960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ViewerPrefs::rawValue(c.preset)) + " " + std::to_string(c.viewport.width));
        const auto q = ViewerPrefs::request(c.preset, c.viewport, false, false, true, codecs);
        EXPECT_EQ(q.maxFPS, c.fps);
        EXPECT_DOUBLE_EQ(q.bitrateMbps, c.mbps);
        EXPECT_EQ(q.maxLongEdge, c.edge);
        EXPECT_TRUE(q.adaptive);
        EXPECT_EQ(q.audioCodecs, codecs);
        EXPECT_EQ(q.chroma444, std::nullopt);  // absent without the wish, never false
    }
}

TEST(ViewerQualityRequest, ChromaWishAndLANBudget) {
    EXPECT_EQ(ViewerPrefs::request(ViewerQualityPreset::automatic, {}, true, false, true, codecs).chroma444, true);
    EXPECT_EQ(ViewerPrefs::request(ViewerQualityPreset::eco, {}, true, false, true, codecs).chroma444, std::nullopt);
    // On an expanded LAN the LAN formula is used unchanged: text priority for clarity60, no 40 floor.
    const auto lan = ViewerPrefs::request(ViewerQualityPreset::clarity60, {1280, 720}, false, true, false, codecs);
    EXPECT_DOUBLE_EQ(lan.bitrateMbps, std::round(1280.0 * 720 * 60 * 0.48 / 1e6));
    EXPECT_LT(lan.bitrateMbps, 40);
}

TEST(ViewerLANBudgetTest, SwitchesOnAfterThreeHealthySamplesAndOffOnTrouble) {
    ViewerLANBudget b;
    for (int i = 0; i < 2; ++i) b.observe(true, 0.010, 0);
    EXPECT_FALSE(b.expanded);
    b.observe(true, 0.010, 0);
    EXPECT_TRUE(b.expanded);
    b.observe(true, 0.030, 0);  // between 20 and 45 ms: state kept, count restarted
    EXPECT_EQ(b, (ViewerLANBudget{0, true}));
    b.observe(true, std::nullopt, 0);  // no sample: count only
    EXPECT_EQ(b, (ViewerLANBudget{0, true}));
    b.observe(true, 0.050, 0);
    EXPECT_EQ(b, (ViewerLANBudget{0, false}));
    for (int i = 0; i < 3; ++i) b.observe(true, 0.005, 0);
    b.observe(true, 0.005, 1);  // a flush
    EXPECT_EQ(b, (ViewerLANBudget{0, false}));
    for (int i = 0; i < 3; ++i) b.observe(true, 0.005, 0);
    b.observe(false, 0.005, 0);  // off the direct path
    EXPECT_FALSE(b.expanded);
}

TEST(ViewerPrefsTest, StoredValuesAndFallbacks) {
    const auto path = std::filesystem::temp_directory_path() / ("viewer-prefs-" + std::to_string(::getpid()) + ".json");
    std::filesystem::remove(path);
    UserDefaults d(path.string());
    EXPECT_EQ(ViewerPrefs::mode(d), ViewerSessionMode::highPerformance);
    EXPECT_EQ(ViewerPrefs::quality(d), ViewerQualityPreset::automatic);
    EXPECT_TRUE(ViewerPrefs::curtain(d));
    EXPECT_EQ(ViewerPrefs::chroma444Override(d), std::nullopt);
    EXPECT_TRUE(ViewerPrefs::forwardShortcuts(d));

    d.setString("viewer.mode", "Standard");
    EXPECT_EQ(ViewerPrefs::mode(d), ViewerSessionMode::highPerformance);
    ViewerPrefs::setMode(d, ViewerSessionMode::standard);
    EXPECT_EQ(ViewerPrefs::mode(d), ViewerSessionMode::standard);
    d.setString("viewer.quality", "ultra");
    EXPECT_EQ(ViewerPrefs::quality(d), ViewerQualityPreset::automatic);
    ViewerPrefs::setQuality(d, ViewerQualityPreset::eco);
    EXPECT_EQ(d.string("viewer.quality"), "eco");
    d.setString("viewer.curtain", "no");
    EXPECT_TRUE(ViewerPrefs::curtain(d));
    d.setString("viewer.chroma444", "yes");
    EXPECT_EQ(ViewerPrefs::chroma444Override(d), std::nullopt);
    d.setBool("viewer.chroma444", false);
    EXPECT_EQ(ViewerPrefs::chroma444Override(d), false);
    d.setString("viewer.forwardShortcuts", "off");
    EXPECT_TRUE(ViewerPrefs::forwardShortcuts(d));
    ViewerPrefs::setForwardShortcuts(d, false);
    EXPECT_FALSE(UserDefaults(path.string()).boolean("viewer.forwardShortcuts").value_or(true));
    std::filesystem::remove(path);
}
