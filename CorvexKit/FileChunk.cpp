#include "CorvexKit/FileChunk.h"

#include <algorithm>

namespace FileChunk {

Bytes encode(uint32_t fileID, const Bytes& chunk) {
    // Sized once and written in place (exact capacity, one copy of the chunk).
    Bytes out(4 + chunk.size());
    out[0] = uint8_t(fileID >> 24);
    out[1] = uint8_t(fileID >> 16);
    out[2] = uint8_t(fileID >> 8);
    out[3] = uint8_t(fileID);
    std::copy(chunk.begin(), chunk.end(), out.begin() + 4);
    return out;
}

std::optional<Decoded> decode(const Bytes& payload) {
    if (payload.size() < 4) return std::nullopt;
    return Decoded{BigEndian::readU32(payload.data()), Bytes(payload.begin() + 4, payload.end())};
}

}  // namespace FileChunk
