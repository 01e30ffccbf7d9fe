#pragma once
// The pointer of a GNOME Wayland desktop as the compositor reports it in its screen-cast streams'
// cursor metadata: where it is on the desktop, and its image each time that changes. The capture
// streams leave the cursor out of their pictures; recordings of the monitors under them carry it as
// metadata and report here. With no recording showing the pointer its position is not known. Shared by the capturer and
// whoever asks (the event poster, the host's cursor watcher); safe from any thread.

#include "Platform/Gnome/PipeWireFrameStream.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class GnomeCursorProbe {
public:
    struct Point {
        int x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    using Image = PipeWireFrameStream::CursorBitmap;

    // This process's probe: the capturer's streams report there and the event poster asks there.
    static std::shared_ptr<GnomeCursorProbe> shared();

    // A report of the stream `source` recording desktop area `area` in pictures of `streamWidth` ×
    // `streamHeight` pixels (positions in the report are in those pixels).
    void report(const void* source, const DisplayRect& area, int streamWidth, int streamHeight,
                const PipeWireFrameStream::CursorUpdate& cursor);
    // The stream stopped: it shows the pointer no longer.
    void forget(const void* source);

    // The pointer's hot spot in desktop coordinates; none while no stream shows it.
    std::optional<Point> position() const;
    // The newest image (empty: the pointer shows none) and a number that grows with each new one;
    // none before the first.
    std::optional<Image> image(uint64_t* serial = nullptr) const;

private:
    struct Seen {
        bool inStream = false;
        Point at;
        uint64_t order = 0;
    };
    mutable std::mutex lock_;
    std::map<const void*, Seen> sources_;
    uint64_t reports_ = 0;
    std::optional<Image> image_;
    uint64_t imageSerial_ = 0;
};
