#pragma once
// A PipeWire video consumer for one screen-cast node: negotiates 8-bit BGRx/BGRA pictures in shared
// memory, and hands each new picture to its owner on PipeWire's own thread, together with the changed
// rectangles the compositor reports and the cursor it sends as metadata. The handler must copy what it
// keeps: the buffer goes back to the compositor when it returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

class PipeWireFrameStream {
public:
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };
    struct Picture {
        const uint8_t* data = nullptr;
        int width = 0;
        int height = 0;
        int stride = 0;
        // Changed rectangles since the last picture; none: not known (treat as all changed).
        std::optional<std::vector<Rect>> damage;
        double recorded = 0;  // when the compositor recorded it (CLOCK_MONOTONIC seconds; 0: not said)
    };
    // A cursor image, 8-bit BGRA rows without padding; the hot spot in its own pixels. Empty: the
    // pointer shows no image (hidden by the application under it).
    struct CursorBitmap {
        int width = 0, height = 0;
        int hotX = 0, hotY = 0;
        std::vector<uint8_t> bgra;
        bool operator==(const CursorBitmap&) const = default;
    };
    // The cursor as one buffer's metadata reports it.
    struct CursorUpdate {
        bool inStream = false;  // false: the pointer is not over this stream's area (or hidden)
        int x = 0, y = 0;       // the pointer's hot spot, in stream pixels
        std::optional<CursorBitmap> bitmap;  // a new image, only when it changed
        int streamWidth = 0, streamHeight = 0;  // the stream's picture size (0: not known)
    };
    // The cursor metadata (a spa_meta_cursor of `size` bytes, its bitmap inside); none when the block
    // is too small to hold it. A bitmap that does not fit in the block, or is in a format other than
    // 8-bit RGBA/BGRA, is left out.
    static std::optional<CursorUpdate> parseCursor(const void* meta, size_t size);

    // Where a picture of width x height 4-byte pixels lies in a buffer's memory of `maxsize` bytes, by
    // its chunk's `offset` and `stride` (0: rows without padding): the first byte's offset and the
    // stride. None when the offset lies past the buffer, a row is longer than the stride, the stride is
    // negative, or the rows run past the buffer's end: such a chunk is dropped, never read.
    struct PictureSpan {
        uint64_t offset = 0;
        int stride = 0;
        bool operator==(const PictureSpan&) const = default;
    };
    static std::optional<PictureSpan> pictureSpan(uint32_t maxsize, uint32_t offset, int32_t stride, int width,
                                                  int height);

    using PictureHandler = std::function<void(const Picture& picture)>;
    using CursorHandler = std::function<void(const CursorUpdate& cursor)>;
    // The stream ended on its own (node gone, PipeWire lost); called once, on PipeWire's thread.
    using EndHandler = std::function<void(const std::string& reason)>;

    struct Request {
        std::string socketPath;  // the PipeWire socket
        uint32_t node = 0;
        int width = 0;  // the size expected (a virtual monitor: the size it is to have)
        int height = 0;
        bool exactSize = false;  // offer only that size (a virtual monitor takes the size its reader asks for)
        int maxFrameRate = 60;
    };
    static std::unique_ptr<PipeWireFrameStream> connect(const Request& request, PictureHandler onPicture,
                                                        CursorHandler onCursor, EndHandler onEnd, std::string* error);
    ~PipeWireFrameStream();
    PipeWireFrameStream(const PipeWireFrameStream&) = delete;
    PipeWireFrameStream& operator=(const PipeWireFrameStream&) = delete;

    struct State;

private:
    PipeWireFrameStream() = default;
    std::unique_ptr<State> state_;
};
