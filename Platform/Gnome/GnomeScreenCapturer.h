#pragma once
// The screen capturer of a GNOME Wayland desktop: each stream is a screen-cast recording of one area
// of the desktop (the compositor draws it for us; nothing is read from a display server), delivered
// over PipeWire. The compositor sends a picture only when the area changed, with the changed
// rectangles; while nothing changes the stream reports idle about once a second, as every capturer
// does. The cursor is left out of the picture: the host sends it separately.

#include "Platform/Gnome/GnomeDesktop.h"
#include "Platform/X11/ScreenCapturer.h"

#include <memory>

class GnomeScreenCapturer final : public ScreenCapturer {
public:
    explicit GnomeScreenCapturer(GnomeDesktop desktop) : desktop_(std::move(desktop)) {}

    std::unique_ptr<ScreenStream> makeStream(const DisplayRect& region, const ScreenStreamConfiguration& configuration,
                                             DispatchQueuePtr queue, ScreenStream::FrameHandler onFrame,
                                             ScreenStream::StopHandler onStop) override;

private:
    GnomeDesktop desktop_;
};
