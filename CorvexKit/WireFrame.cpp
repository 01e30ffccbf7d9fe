#include "CorvexKit/WireFrame.h"

std::optional<WireKind> wireKindFromByte(uint8_t byte) {
    if (byte < 1 || byte > 5) return std::nullopt;
    return WireKind(byte);
}

void WireFrame::appendHeader(Bytes& out, WireKind kind, uint32_t length) {
    out.push_back(uint8_t(kind));
    BigEndian::appendU32(out, length);
}

Bytes WireFrame::encoded() const {
    Bytes out;
    out.reserve(headerSize + payload.size());
    appendHeader(out, kind, uint32_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
