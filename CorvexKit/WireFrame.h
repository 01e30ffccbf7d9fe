#pragma once
// One frame of the byte stream every connection carries (control, TCP media and QUIC media):
// a kind byte, a 32-bit big-endian payload length and the payload. Plain values, any thread.

#include "Platform/Core/Bytes.h"

#include <cstdint>
#include <optional>

enum class WireKind : uint8_t {
    control = 1,     // one control message as compact UTF-8 JSON
    videoFrame = 2,  // a VideoFramePacket
    fileChunk = 3,   // a FileChunk
    mediaHello = 4,  // the media token, first frame of a media connection
    audioFrame = 5,  // an AudioFramePacket
};

// The kind for bytes 1 to 5; nothing for 0 and 6 to 255.
[[nodiscard]] std::optional<WireKind> wireKindFromByte(uint8_t byte);

struct WireFrame {
    // Bytes of the header that precedes every payload: kind byte + 32-bit length.
    static constexpr size_t headerSize = 5;

    WireKind kind = WireKind::control;
    Bytes payload;

    // The wire form: header then payload, in one buffer of exact size. The length is not compared
    // with the payload limit; senders keep their payloads within it.
    [[nodiscard]] Bytes encoded() const;
    // Appends the header of a frame of `kind` whose payload is `length` bytes long.
    static void appendHeader(Bytes& out, WireKind kind, uint32_t length);

    friend bool operator==(const WireFrame&, const WireFrame&) = default;
};
