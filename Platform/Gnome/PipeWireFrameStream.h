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
    };
    struct CursorPosition {
        int x = 0, y = 0;  // in stream pixels
        bool visible = false;
    };
    using PictureHandler = std::function<void(const Picture& picture)>;
    using CursorHandler = std::function<void(const CursorPosition& cursor)>;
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
