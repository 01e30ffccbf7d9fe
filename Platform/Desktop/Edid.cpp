#include "Platform/Desktop/Edid.h"

#include <array>

namespace {

constexpr size_t kBlockSize = 128;
constexpr std::array<uint8_t, 8> kHeader{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr size_t kDescriptorOffsets[] = {54, 72, 90, 108};

// Descriptor text: up to 13 bytes, ended by a line feed, padded with spaces. Non-printable bytes are
// dropped so a broken panel cannot put control characters into names we show or log.
std::string descriptorText(std::span<const uint8_t> d)
{
    std::string text;
    for (size_t i = 5; i < 18; ++i) {
        uint8_t c = d[i];
        if (c == 0x0A || c == 0x00) break;
        if (c >= 0x20 && c < 0x7F) text.push_back(static_cast<char>(c));
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    return text;
}

}  // namespace

std::optional<EdidInfo> parseEdid(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kBlockSize) return std::nullopt;
    for (size_t i = 0; i < kHeader.size(); ++i) {
        if (bytes[i] != kHeader[i]) return std::nullopt;
    }
    EdidInfo info;
    uint8_t sum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    info.checksumValid = sum == 0;

    info.vendor = (uint32_t(bytes[8]) << 8) | bytes[9];
    for (int shift : {10, 5, 0}) {
        uint32_t letter = (info.vendor >> shift) & 0x1F;
        info.vendorLetters.push_back(letter >= 1 && letter <= 26 ? char('A' + letter - 1) : '?');
    }
    info.product = uint32_t(bytes[10]) | (uint32_t(bytes[11]) << 8);
    info.serial = uint32_t(bytes[12]) | (uint32_t(bytes[13]) << 8) | (uint32_t(bytes[14]) << 16) |
                  (uint32_t(bytes[15]) << 24);

    info.widthMillimeters = bytes[21] * 10;
    info.heightMillimeters = bytes[22] * 10;

    for (size_t offset : kDescriptorOffsets) {
        auto d = bytes.subspan(offset, 18);
        bool isTiming = d[0] != 0 || d[1] != 0;
        if (isTiming) {
            if (offset == kDescriptorOffsets[0]) {
                int w = d[12] | ((d[14] & 0xF0) << 4);
                int h = d[13] | ((d[14] & 0x0F) << 8);
                // Some projectors and TVs put 0 or an aspect ratio (16x9) here; keep the basic size then.
                if (w > 50 && h > 50) {
                    info.widthMillimeters = w;
                    info.heightMillimeters = h;
                }
            }
            continue;
        }
        if (d[3] == 0xFC) info.name = descriptorText(d);
        if (d[3] == 0xFF) info.serialText = descriptorText(d);
    }
    return info;
}
