#include "CorvexKit/Uuid.h"

#include "Platform/Crypto/Crypto.h"

#include <algorithm>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid uuid;
    size_t out = 0;
    for (size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        uuid.bytes[out++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    return uuid;
}

std::optional<Uuid> Uuid::random() {
    auto raw = Crypto::randomBytes(16);
    if (!raw) return std::nullopt;
    Uuid uuid;
    std::copy(raw->begin(), raw->end(), uuid.bytes.begin());
    uuid.bytes[6] = uint8_t((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = uint8_t((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::string Uuid::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}
