#pragma once
// The capture a host session drives for one attempt: the session's view of a capture engine. The
// session makes one per capture attempt through HostEnvironment::makeCapture, ends it before it
// makes the next, and never restarts one. Tests substitute a scripted capture; the program wraps a
// CaptureEngine (makeEngineCapture), which keeps the display side's headers out of the session.
//
// Queues: the operations may be called from the session queue ("corvex.server"); the engine hops
// onto its own queues. Callbacks arrive on the capture's queues and the session hops back itself.
// Owned by the host session (one at a time).

#include "CorvexAgent/Capture/AudioEncoder.h"
#include "CorvexAgent/Capture/EncoderBitrate.h"
#include "CorvexAgent/Capture/VideoEncoder.h"
#include "CorvexAgent/Host/CaptureGeometry.h"
#include "Platform/Media/CaptureStreamError.h"

#include <functional>
#include <memory>
#include <optional>
#include <variant>

// Why an attempt failed: nothing to capture at all, the display asked for is not ready, the encoder
// or the screen stream.
struct ShareableContent;
// Displays already enumerated for a start (after a settled backing or a prepared virtual display), so
// the attempt does not enumerate again. Null: enumerate.
using PreparedContent = std::shared_ptr<const ShareableContent>;

enum class SessionCaptureStartError { noDisplay, targetNotReady };
using SessionCaptureFailure = std::variant<SessionCaptureStartError, EncoderError, CaptureStreamError>;

// The engine's settings and callbacks as the session sees them. They mirror CaptureEngine's own so that
// the session, and its tests, need neither the engine nor the display side it captures.
struct SessionCaptureSettings {
    std::optional<uint32_t> displayID;  // empty: the first selectable display
    int fps = 60;
    EncoderBitrate bitrate;
    int maxLongEdge = 1920;
    bool measurePerformance = true;
    bool chroma444 = false;
    std::optional<AudioCodecKind> audioCodec;  // empty: no audio
    PreparedContent preparedContent;
};

struct SessionCaptureCallbacks {
    std::function<void(const SessionCaptureFailure&)> onFailure;
    VideoEncoder::ConfigHandler onConfig;
    VideoEncoder::FrameHandler onFrame;
    AudioEncoder::ConfigHandler onAudioConfig;
    AudioEncoder::PacketHandler onAudioPacket;
};

class SessionCapture {
public:
    enum class State { starting, running, failed, stopped };
    struct Lifecycle {
        State state = State::starting;
        double lastOutputAt = 0;  // uptime of the last screen sample
    };

    virtual ~SessionCapture() = default;

    // Starts the attempt; completion(true) when it runs at the end. A failed start has already
    // reported through onFailure; completion may run on any thread.
    virtual void start(std::function<void(bool)> completion) = 0;
    // True only for the call that ended the capture.
    virtual bool endCapture(bool failed) = 0;

    // Waits until our virtual display's backing has settled after a mode change and then answers the
    // displays to restart on; null when there is nothing to wait for or it never settles.
    virtual void contentWithSettledBacking(std::function<void(PreparedContent)> completion) { completion(nullptr); }

    virtual void requestKeyframe() = 0;
    virtual void updateBitrate(EncoderBitrate bitrate, std::function<void(bool)> completion) = 0;
    virtual void updateFrameRate(int fps, int maxLongEdge, std::function<void(bool)> completion) = 0;
    virtual void updateQuality(int fps, EncoderBitrate bitrate, int maxLongEdge, std::function<void(bool)> completion) = 0;

    virtual Lifecycle lifecycle() const = 0;
    // The display the running stream captures, as the session compares geometries.
    virtual std::optional<CaptureGeometry> activeGeometry() const = 0;
    virtual bool chroma444() const = 0;
    virtual std::optional<AudioCodecKind> audioCodec() const = 0;
    // The current encoder's throughput counters, when it has any; a new encoder gives new counters
    // (with a new serial). The caller shares them: they stay valid after the encoder is replaced.
    virtual std::shared_ptr<VideoEncoder::PerformanceCounters> performanceCounters() const = 0;
};

using SessionCapturePtr = std::shared_ptr<SessionCapture>;
using SessionCaptureFactory = std::function<SessionCapturePtr(const SessionCaptureSettings&, SessionCaptureCallbacks)>;

namespace DisplayTarget {
struct Geometry;
}
// The capture geometry of a display as DisplayTarget describes it.
CaptureGeometry captureGeometryFrom(const DisplayTarget::Geometry& geometry);

// The program's capture: a CaptureEngine on fresh "corvex.capture", "corvex.capture.audio" and
// "corvex.capture.prepare" queues.
SessionCapturePtr makeEngineCapture(const SessionCaptureSettings& settings, SessionCaptureCallbacks callbacks);
// The engine's displays once our virtual display `id` can be captured in its expected shape; null while
// it cannot yet. Any thread but the server queue (it enumerates the display server's outputs).
PreparedContent engineContentForVirtualDisplay(uint32_t id);
