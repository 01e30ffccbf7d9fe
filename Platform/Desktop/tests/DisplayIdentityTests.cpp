#include "Platform/Desktop/DisplayIdentity.h"

#include "Platform/Desktop/tests/EdidFixtures.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

DisplayDescription described(const std::string& connector, const char* edidHex = nullptr)
{
    DisplayDescription d;
    d.connector = connector;
    std::optional<EdidInfo> edid;
    if (edidHex) edid = parseEdid(EdidFixtures::bytes(edidHex));
    DisplayIdentity::describe(d, edid);
    return d;
}

TEST(DisplayIdentity, UuidsAreStableLowerCaseVersion5AndTellDisplaysApart)
{
    // Recovery journals written by earlier runs match displays by these exact texts: never change them.
    EXPECT_EQ(DisplayIdentity::uuidForConnector("DUMMY0"), "ba113467-9598-5d9c-8e17-33561d48a833");
    EXPECT_EQ(DisplayIdentity::uuidFor(0x10AC, 0x42DC, 808597589, "DP-1"), "e4a1f09c-a84f-5982-b3ad-bf03227c6a12");
    EXPECT_EQ(described("DP-1", EdidFixtures::kDesktop).uuid,
              DisplayIdentity::uuidFor(0x10AC, 0x42DC, 808597589, "DP-1"));

    const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::vector<std::string> uuids = {
        described("DP-1", EdidFixtures::kDesktop).uuid,
        described("DP-2", EdidFixtures::kDesktop).uuid,        // same monitor, other connector
        described("DP-1", EdidFixtures::kFillerSerial).uuid,   // other monitor, same connector
        described("DP-1").uuid,                                // no EDID: connector alone
        described("DUMMY0").uuid,
        described("DUMMY1").uuid,
        described(DisplayIdentity::ownName(1)).uuid,
        described(DisplayIdentity::ownName(2)).uuid,
    };
    for (size_t i = 0; i < uuids.size(); ++i) {
        EXPECT_TRUE(std::regex_match(uuids[i], canonical)) << uuids[i];
        for (size_t j = i + 1; j < uuids.size(); ++j) EXPECT_NE(uuids[i], uuids[j]) << i << " vs " << j;
    }
}

TEST(DisplayIdentity, PhysicalBuiltInAndOwnRules)
{
    struct Case {
        const char* connector;
        const char* edid;
        bool physical;
        bool builtIn;
        bool own;
    };
    const Case cases[] = {
        {"DP-1", EdidFixtures::kDesktop, true, false, false},
        {"HDMI-A-0", nullptr, true, false, false},
        {"eDP-1", EdidFixtures::kLaptopPanel, true, true, false},
        {"LVDS1", nullptr, true, true, false},
        {"DSI-1", nullptr, true, true, false},
        {"DUMMY3", nullptr, true, false, false},
        {"screen", nullptr, true, false, false},
        {"VIRTUAL1", nullptr, false, false, false},
        {"Virtual-1", nullptr, false, false, false},
        {"ORVANE-0000abcd", nullptr, false, false, true},
        {"ORVANE-0000abcd", EdidFixtures::kDesktop, false, false, true},  // ours whatever EDID it carries
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connector);
        auto d = described(c.connector, c.edid);
        EXPECT_EQ(d.physical, c.physical);
        EXPECT_EQ(d.builtIn, c.builtIn);
        EXPECT_EQ(d.hasOwnIdentity(), c.own);
    }

    auto own = described("ORVANE-0000abcd");
    EXPECT_EQ(own.vendor, kOwnDisplayVendor);
    EXPECT_EQ(own.model, kOwnDisplayModel);
    EXPECT_EQ(own.serial, 0xabcdu);

    auto monitor = described("DP-1", EdidFixtures::kDesktop);
    EXPECT_EQ(monitor.vendor, 0x10ACu);
    EXPECT_EQ(monitor.model, 0x42DCu);
    EXPECT_EQ(monitor.serial, 808597589u);
    EXPECT_EQ(monitor.productName, "DELL U2724DE");
    EXPECT_EQ(monitor.widthMillimeters, 597);
}

DisplayDescription at(DisplayID id, int x, int y, int w, int h, bool active = true)
{
    DisplayDescription d;
    d.id = id;
    d.active = active;
    if (active) d.rootBounds = DisplayRect{x, y, w, h};
    return d;
}

TEST(DisplayIdentity, MainMirroredAndGlobalCoordinates)
{
    //  root:  [A 0,0 1920x1080][B 1920,0 2560x1440]      C mirrors A, D is off
    auto list = std::vector<DisplayDescription>{at(1, 0, 0, 1920, 1080), at(2, 1920, 0, 2560, 1440),
                                                at(3, 0, 0, 1920, 1080), at(4, 0, 0, 0, 0, false)};

    struct Case {
        const char* name;
        DisplayID primary;
        DisplayID expectedMain;
        int bX;   // B's global x
    };
    const Case cases[] = {
        {"primary B: A lies left of it", 2, 2, 0},
        {"no primary: the display at root (0,0)", 0, 1, 1920},
        {"primary switched off: falls back to (0,0)", 4, 1, 1920},
        {"unknown primary", 99, 1, 1920},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = list;
        DisplayIdentity::markMainAndMirrored(l, c.primary);
        int mains = 0;
        for (const auto& d : l) {
            mains += d.main ? 1 : 0;
            if (d.main) {
                EXPECT_EQ(d.id, c.expectedMain);
                EXPECT_EQ(d.bounds.x, 0);
                EXPECT_EQ(d.bounds.y, 0);
            }
        }
        EXPECT_EQ(mains, 1);
        EXPECT_EQ(l[1].bounds.x, c.bX);
        EXPECT_EQ(l[1].rootBounds.x, 1920);
        EXPECT_TRUE(l[0].mirrored);
        EXPECT_FALSE(l[1].mirrored);
        EXPECT_TRUE(l[2].mirrored);
        EXPECT_FALSE(l[3].mirrored);
        EXPECT_EQ(l[3].bounds, DisplayRect{});
    }
    auto l = list;
    DisplayIdentity::markMainAndMirrored(l, 2);
    EXPECT_EQ(l[0].bounds.x, -1920);
}

}  // namespace
