#include "CorvexKit/FileChunk.h"

namespace FileChunk {

Bytes encode(uint32_t fileID, const Bytes& chunk) {
    Bytes out;
    out.reserve(4 + chunk.size());
    BigEndian::appendU32(out, fileID);
    out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

std::optional<Decoded> decode(const Bytes& payload) {
    if (payload.size() < 4) return std::nullopt;
    return Decoded{BigEndian::readU32(payload.data()), Bytes(payload.begin() + 4, payload.end())};
}

}  // namespace FileChunk
