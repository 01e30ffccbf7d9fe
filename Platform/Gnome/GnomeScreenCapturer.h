#pragma once
// The screen capturer of a GNOME Wayland desktop: each stream is a screen-cast recording of one area
// of the desktop (the compositor draws it for us; nothing is read from a display server), delivered
// over PipeWire. The compositor sends a picture only when the area changed, with the changed
// rectangles; while nothing changes the stream reports idle about once a second, as every capturer
// does. Our own virtual monitors are not recorded again: their pictures come from the stream that
// keeps each one alive (GnomeVirtualMonitors), and their capture ends when the monitor goes. The
// cursor is left out of the picture; where it is watched, recordings of the monitors under the
// captured region carry it as metadata, reported to the cursor probe.

#include "Platform/Gnome/GnomeCursorProbe.h"
#include "Platform/Gnome/GnomeDesktop.h"
#include "Platform/Gnome/GnomeVirtualMonitors.h"
#include "Platform/Gnome/MutterDisplayState.h"
#include "Platform/Desktop/ScreenCapturer.h"

#include <memory>
#include <string>
#include <vector>

class GnomeScreenCapturer final : public ScreenCapturer {
public:
    // `virtuals`: the display system's virtual monitors (GnomeDisplaySystem::virtualMonitors());
    // `cursor`: where the streams report the pointer (none: the cursor is not watched).
    explicit GnomeScreenCapturer(GnomeDesktop desktop,
                                 std::shared_ptr<GnomeVirtualMonitors> virtuals = GnomeVirtualMonitors::shared(),
                                 std::shared_ptr<GnomeCursorProbe> cursor = nullptr)
        : desktop_(std::move(desktop)), virtuals_(std::move(virtuals)), cursor_(std::move(cursor)) {}

    std::unique_ptr<ScreenStream> makeStream(const DisplayRect& region, const ScreenStreamConfiguration& configuration,
                                             DispatchQueuePtr queue, ScreenStream::FrameHandler onFrame,
                                             ScreenStream::StopHandler onStop) override;

    // A monitor whose recording reports the pointer over a captured region: every monitor the region
    // touches, with its place on the desktop and its size in pixels.
    struct CursorSource {
        std::string connector;
        DisplayRect area;
        int pixelWidth = 0, pixelHeight = 0;
        bool operator==(const CursorSource&) const = default;
    };
    static std::vector<CursorSource> cursorSources(const MutterDisplayState& state, const DisplayRect& region);

private:
    GnomeDesktop desktop_;
    std::shared_ptr<GnomeVirtualMonitors> virtuals_;
    std::shared_ptr<GnomeCursorProbe> cursor_;
};
