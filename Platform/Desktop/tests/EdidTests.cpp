#include "Platform/Desktop/Edid.h"

#include "Platform/Desktop/tests/EdidFixtures.h"

#include <gtest/gtest.h>

namespace {

TEST(Edid, ReadsIdentityAndSizeOfRealBlocks)
{
    struct Case {
        const char* name;
        const char* hex;
        const char* letters;
        uint32_t vendor;
        uint32_t product;
        uint32_t serial;
        const char* serialText;
        const char* monitorName;
        int widthMM;
        int heightMM;
    };
    const Case cases[] = {
        {"desktop", EdidFixtures::kDesktop, "DEL", 0x10AC, 0x42DC, 808597589, "CN073K0", "DELL U2724DE", 597, 336},
        {"filler serial", EdidFixtures::kFillerSerial, "VSC", 0x5A63, 0xDE2E, 0x01010101, "TVT1811A1810",
         "VX2452 Series", 521, 293},
        {"laptop panel", EdidFixtures::kLaptopPanel, "LEN", 0x30AE, 0x4050, 0, "", "", 331, 207},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parseEdid(EdidFixtures::bytes(c.hex));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->vendorLetters, c.letters);
        EXPECT_EQ(info->vendor, c.vendor);
        EXPECT_EQ(info->product, c.product);
        EXPECT_EQ(info->serial, c.serial);
        EXPECT_EQ(info->serialText, c.serialText);
        EXPECT_EQ(info->name, c.monitorName);
        EXPECT_EQ(info->widthMillimeters, c.widthMM);
        EXPECT_EQ(info->heightMillimeters, c.heightMM);
        EXPECT_TRUE(info->checksumValid);
    }
}

TEST(Edid, RejectsWhatIsNotABaseBlockAndToleratesABadChecksum)
{
    auto good = EdidFixtures::bytes(EdidFixtures::kDesktop);

    EXPECT_FALSE(parseEdid(std::span(good).first(127)));
    EXPECT_FALSE(parseEdid({}));
    auto badHeader = good;
    badHeader[7] = 0x01;
    EXPECT_FALSE(parseEdid(badHeader));

    // Panels with a wrong checksum exist; their identity must still be read the same way.
    auto badChecksum = good;
    badChecksum[127] ^= 0xFF;
    auto info = parseEdid(badChecksum);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->checksumValid);
    EXPECT_EQ(info->name, "DELL U2724DE");

    // An extension block after the base block does not change what is read.
    auto extended = good;
    extended.resize(256, 0x00);
    EXPECT_EQ(parseEdid(extended), parseEdid(good));
}

TEST(Edid, DropsControlCharactersFromDescriptorText)
{
    auto blob = EdidFixtures::bytes(EdidFixtures::kDesktop);
    // The monitor-name descriptor is the third one (offset 90); put an escape byte in its text.
    ASSERT_EQ(blob[90 + 3], 0xFC);
    blob[90 + 5] = 0x1B;
    auto info = parseEdid(blob);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "ELL U2724DE");
}

}  // namespace
