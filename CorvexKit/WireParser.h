#pragma once
// Splits the bytes of one connection into frames, incrementally.
//
// One instance per connection, owned by the session that owns the connection and used only on that
// session's serial queue; not thread-safe. Each payload byte is copied once, from the received
// block straight into its frame: a frame whose payload spans several receives is filled in place.
// A header that announces more than CVConstants::maxFramePayload marks the stream corrupted
// before anything is allocated for it; only reset() clears that.

#include "CorvexKit/WireFrame.h"

#include <optional>
#include <vector>

class WireParser {
public:
    WireParser() = default;

    // Takes the bytes of one receive and returns the frames they complete, in stream order.
    // Frames of an unknown kind byte are consumed and skipped. While corrupted, returns nothing
    // and keeps nothing.
    [[nodiscard]] std::vector<WireFrame> append(const uint8_t* data, size_t size);
    [[nodiscard]] std::vector<WireFrame> append(const Bytes& data) { return append(data.data(), data.size()); }

    [[nodiscard]] bool corrupted() const { return corrupted_; }
    // Forgets buffered bytes and clears `corrupted`, for reuse on a new connection.
    void reset();

private:
    void clearPartial();

    uint8_t header_[WireFrame::headerSize] = {};
    size_t headerFill_ = 0;
    // Set once a complete header has been read and its payload is still arriving.
    bool inPayload_ = false;
    std::optional<WireKind> kind_;  // none: unknown kind byte, the payload is skipped
    uint32_t remaining_ = 0;        // payload bytes still to come
    Bytes payload_;                 // the payload received so far (known kinds only)
    bool corrupted_ = false;
};
