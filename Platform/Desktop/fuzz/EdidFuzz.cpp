// The EDID parser on arbitrary blobs (a monitor, a driver or a test server hands them to us): it must
// never read outside the blob, and the texts it takes from descriptors must be printable ASCII, since
// they end up in names we show and log. Seeded with the real monitors of the unit tests.

#include "Platform/Desktop/Edid.h"
#include "Platform/Desktop/tests/EdidFixtures.h"
#include "fuzz/FuzzSeeds.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool printable(const std::string& text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::vector<std::string> seeds;
    for (const char* hex : {EdidFixtures::kDesktop, EdidFixtures::kFillerSerial, EdidFixtures::kLaptopPanel}) {
        const std::vector<uint8_t> blob = EdidFixtures::bytes(hex);
        seeds.emplace_back(blob.begin(), blob.end());
    }
    FuzzSeeds::writeIfAsked(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so the address sanitizer sees any read past the blob.
    const std::vector<uint8_t> blob(data, data + size);
    const auto info = parseEdid(std::span<const uint8_t>(blob.data(), blob.size()));
    if (!info) return 0;
    if (!printable(info->name) || !printable(info->serialText) || !printable(info->vendorLetters)) std::abort();
    if (info->widthMillimeters < 0 || info->heightMillimeters < 0) std::abort();
    return 0;
}
