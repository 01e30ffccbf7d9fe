#pragma once
// Screen capture streams for the host: one stream captures one rectangle of the X screen (a display's
// root-window bounds) at up to the configured frame rate, and delivers BGRA images only when something
// in that rectangle changed (XDamage), each with the changed rectangles. While nothing changes it
// delivers an idle-status frame about once a second so its owner can tell a still screen from a dead
// stream. The cursor is never drawn in: the host sends its position and shape separately.
//
// ScreenCapturer makes streams; X11ScreenCapturer is the real one (MIT-SHM images, XDamage change
// tracking, XFixes regions), tests use a fake. A stream runs its own thread with its own X connection;
// frames are handed to the owner's queue through a one-frame mailbox, so a slow consumer gets the
// newest picture rather than a backlog. Owned by the capture engine.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Media/CaptureStreamError.h"
#include "Platform/Media/PixelBuffer.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The status a delivered frame carries; only `complete` frames hold a new image.
enum class ScreenFrameStatus { complete, idle, blank, suspended, started, stopped };

struct ScreenFrame {
    ScreenFrameStatus status = ScreenFrameStatus::complete;
    PixelBufferPtr image;  // complete frames only
    double pts = 0;        // system uptime, seconds
    // Changed rectangles in the captured rectangle's own pixels (none: not known).
    std::optional<std::vector<DisplayRect>> dirtyRects;
    double captureSeconds = 0;  // time spent reading the image from the server, for diagnostics
};

struct ScreenStreamConfiguration {
    int width = 0;  // delivered picture size (the captured pixels are scaled to it by the encoder)
    int height = 0;
    double minimumFrameInterval = 1.0 / 60;
    int queueDepth = 6;  // images that may be held by the consumer at once
    bool showsCursor = false;
};

// A delivered size of at least 2×2 and a positive frame interval.
inline bool isUsableStreamConfiguration(const ScreenStreamConfiguration& configuration) {
    return configuration.width >= 2 && configuration.height >= 2 && configuration.minimumFrameInterval > 0;
}

class ScreenStream {
public:
    using FrameHandler = std::function<void(ScreenFrame frame)>;
    // The stream stopped on its own (display gone, server lost, ...); called once, on any thread.
    using StopHandler = std::function<void(const CaptureStreamError& error)>;

    virtual ~ScreenStream() = default;
    // Starts capturing; the first frame is always a complete one. false with *error on failure.
    [[nodiscard]] virtual bool start(CaptureStreamError* error) = 0;
    // A new picture size and frame interval, from the next frame on.
    [[nodiscard]] virtual bool update(const ScreenStreamConfiguration& configuration, CaptureStreamError* error) = 0;
    // Stops; no handler runs after it returns. Idempotent.
    virtual void stop() = 0;
};

class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;
    // A stream of `region` (root-window pixels) delivering frames on `queue`.
    virtual std::unique_ptr<ScreenStream> makeStream(const DisplayRect& region, const ScreenStreamConfiguration& configuration,
                                                     DispatchQueuePtr queue, ScreenStream::FrameHandler onFrame,
                                                     ScreenStream::StopHandler onStop) = 0;

    // The X11 capturer for `displayName` ($DISPLAY when empty).
    static std::unique_ptr<ScreenCapturer> createX11(std::string displayName = {});
};
