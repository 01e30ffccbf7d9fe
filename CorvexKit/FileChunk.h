#pragma once
// The payload of a `fileChunk` frame: the transfer's 32-bit file identifier (big-endian), then
// the chunk's bytes. Pure functions, any thread.

#include "Platform/Core/Bytes.h"

#include <cstdint>
#include <optional>

namespace FileChunk {

struct Decoded {
    uint32_t fileID = 0;
    Bytes chunk;
};

[[nodiscard]] Bytes encode(uint32_t fileID, const Bytes& chunk);
// Nothing when the payload is shorter than the 4-byte identifier; the chunk may be empty.
[[nodiscard]] std::optional<Decoded> decode(const Bytes& payload);

}  // namespace FileChunk
