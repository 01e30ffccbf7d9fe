#include "Platform/Core/Utf8.h"

#include <cstdint>

namespace Utf8 {

size_t sequenceLength(std::string_view text, size_t at) noexcept {
    if (at >= text.size()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    // The lead byte fixes the length and the range of the second byte; narrowing that range is what
    // refuses overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). C0, C1 and
    // F5...FF can only start an overlong or out-of-range sequence, and 80...BF start none.
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (p[1] < low || p[1] > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    }
    return length;
}

bool isValid(std::string_view text) noexcept {
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = sequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string prefix(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    size_t end = limit;
    for (int back = 0; back < 3 && end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80; ++back) --end;
    if ((uint8_t(text[end]) & 0xC0) == 0x80) end = limit;
    return std::string(text.substr(0, end));
}

namespace {

bool isFormatControl(uint32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x206F) ||
           c == 0xFEFF;
}

}  // namespace

std::string withVisibleCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = sequenceLength(text, at);
        if (length == 0) {
            out += text[at++];
            continue;
        }
        const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + at;
        uint32_t c = length == 1 ? p[0] : p[0] & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3F);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || isFormatControl(c)) {
            out += '_';
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

}  // namespace Utf8
