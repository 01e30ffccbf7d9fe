#pragma once
// Captures one display of the host, and optionally the system audio, for one capture attempt of a host
// session: owns the screen stream, the VideoEncoder and the optional AudioEncoder, refreshes a still
// screen with an idle key frame and a sharper refinement, and applies quality changes while running.
//
// Queues: every operation hops onto the engine's video queue ("corvex.capture"), where the start runs
// too and where the screen frames arrive; captured audio is encoded on the audio queue
// ("corvex.capture.audio"); the start's encoder is made on the prepare queue ("corvex.capture.prepare")
// while the stream is set up, and the encoder of a quality change is made and warmed up there while the
// current one keeps encoding, then swapped in on the video queue. Callbacks are called on those queues
// (or on the encoder's callback thread) and their receiver hops onto its own. `lifecycleLock` guards
// the lifecycle, the stream, both encoders, the active geometry and the pending backing id; it is held
// only to copy or swap them and never together with DisplayTarget's lock or the content-cache lock.
//
// Owned by the host session: one engine per capture attempt, never restarted; the session ends it
// (endCapture) before it makes the next. The platform services it uses are installed once per process
// with setServices().

#include "CorvexAgent/Capture/AudioEncoder.h"
#include "CorvexAgent/Capture/EncoderBitrate.h"
#include "CorvexAgent/Capture/VideoEncoder.h"
#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexKit/MediaMessages.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Media/AudioCapturer.h"
#include "Platform/Media/CaptureStreamError.h"
#include "Platform/Media/HevcCompressionSession.h"
#include "Platform/Desktop/DisplaySystem.h"
#include "Platform/Desktop/ScreenCapturer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

// Why a start found nothing to capture. noDisplay: no display can be captured at all (give up and
// say so); targetNotReady: a display exists but not the one asked for, or not yet (retry).
enum class CaptureStartError { noDisplay, targetNotReady };

// What the engine reports through onFailure; the session handles the first two by type and
// classifies a stream error with CaptureRecoveryPolicy::disposition.
using CaptureFailure = std::variant<CaptureStartError, EncoderError, CaptureStreamError>;

// The displays capture can see now (active displays, platform order).
struct ShareableContent {
    std::vector<DisplayDescription> displays;
    const DisplayDescription* display(DisplayID id) const {
        for (const auto& d : displays) {
            if (d.id == id) return &d;
        }
        return nullptr;
    }
};

struct CaptureLifecycle {
    enum class State { starting, running, failed, stopped };
    State state = State::starting;
    double lastOutputAt = 0;  // uptime of the last valid screen sample of any status
};

// The platform services of every engine in the process; installed at launch (tests install fakes).
struct CaptureServices {
    std::shared_ptr<DisplaySystem> displays;
    std::shared_ptr<ScreenCapturer> screens;
    HevcSessionFactory hevc;
    // A new system-audio source per capture; empty: no audio capture on this machine.
    std::function<std::unique_ptr<AudioSource>()> audio;
    // The screen-recording preflight; empty: allowed (X11 needs no permission).
    std::function<bool()> recordingAllowed;
};

class CaptureEngine : public std::enable_shared_from_this<CaptureEngine> {
public:
    struct Settings {
        std::optional<DisplayID> displayID;  // empty: the first selectable display
        int fps = 60;
        EncoderBitrate bitrate;
        int maxLongEdge = 1920;
        bool measurePerformance = true;
        bool chroma444 = false;
        std::optional<AudioCodecKind> audioCodec;  // empty: no audio
    };
    struct Callbacks {
        std::function<void(const CaptureFailure&)> onFailure;
        VideoEncoder::ConfigHandler onConfig;
        VideoEncoder::FrameHandler onFrame;
        AudioEncoder::ConfigHandler onAudioConfig;   // optional
        AudioEncoder::PacketHandler onAudioPacket;   // optional
    };

    // `prepareQueue` empty: new encoders are prepared on the video queue itself.
    static std::shared_ptr<CaptureEngine> make(Settings settings, Callbacks callbacks, DispatchQueuePtr videoQueue,
                                               DispatchQueuePtr audioQueue, DispatchQueuePtr prepareQueue = nullptr);
    ~CaptureEngine();

    // --- start and stop ---
    // Starts with content the caller already has (or none); completion(true) when running at the end.
    // A failure ends the engine as failed and calls onFailure once; an engine ended meanwhile answers
    // false without onFailure. Runs on the video queue; completion is called there.
    void start(std::optional<ShareableContent> content, std::function<void(bool)> completion);
    // Stops the engine; true only for the call that moved it to failed or stopped.
    bool endCapture(bool failed);
    // Waits (0.3, 0.7, 1.5, 3 s) for our virtual display, noted at start because its backing did not
    // yet show the requested mode, to settle; content once it has, else none.
    void contentWithSettledBacking(std::function<void(std::optional<ShareableContent>)> completion);

    // --- while running ---
    void requestKeyframe();
    void updateBitrate(EncoderBitrate bitrate, std::function<void(bool)> completion);
    void updateFrameRate(int fps, int maxLongEdge, std::function<void(bool)> completion);
    void updateQuality(int fps, EncoderBitrate bitrate, int maxLongEdge, std::function<void(bool)> completion);

    // --- state the owner reads (each under lifecycleLock) ---
    CaptureLifecycle lifecycle() const;
    std::optional<DisplayTarget::Geometry> activeGeometry() const;
    std::shared_ptr<VideoEncoder> encoder() const;
    bool chroma444() const { return settings_.chroma444; }
    std::optional<AudioCodecKind> audioCodec() const { return settings_.audioCodec; }
    const DispatchQueuePtr& videoQueue() const { return videoQueue_; }
    int nativePixelWidth() const { return nativePixelWidth_; }
    int nativePixelHeight() const { return nativePixelHeight_; }

    // --- content services (any thread; enumeration is a quick synchronous display query) ---
    static void setServices(std::shared_ptr<const CaptureServices> services);
    static std::shared_ptr<const CaptureServices> services();
    // Content holding our virtual display `id` once it shows the requested mode, else none.
    static std::optional<ShareableContent> contentForVirtualDisplay(DisplayID id);
    static void prewarm();
    static void invalidatePrewarm();
    static bool hasPrewarmedContent();
    // The permission error (-3801 with its text) when screen recording is not allowed.
    static std::optional<CaptureStreamError> checkRecordingAccess();
    // The displays capture can see, or the error that stopped the enumeration.
    static std::variant<ShareableContent, CaptureFailure> enumerateContent();

    // A native size limited to a long edge, both sides even.
    static std::pair<int, int> clamp(int width, int height, int maxLongEdge);
    // The display this engine would capture from `content` (its preferred id, or the first selectable).
    std::optional<DisplayDescription> chooseDisplay(const ShareableContent& content) const;
    // Whether our virtual display shows `mode`: geometry and display agree on the size, which is the
    // mode's, and the captured pixels are the mode's pixels.
    static bool backingMatches(const DisplayDescription& display, const DisplayTarget::Geometry& geometry,
                               const DisplayTarget::SessionVirtualDisplayMode& mode);

    // For tests: the idle re-send stage (0: key frame due, 1: refinement due, 2: nothing due).
    int refineStage() const { return refineStage_; }
    int smallDirtyStreak() const { return smallDirtyStreak_; }

private:
    CaptureEngine(Settings settings, Callbacks callbacks, DispatchQueuePtr videoQueue, DispatchQueuePtr audioQueue,
                  DispatchQueuePtr prepareQueue);

    static std::optional<ShareableContent> takePrewarmedContent();
    std::optional<CaptureFailure> startStream(std::optional<ShareableContent> given);
    void markRunning();
    // The start's encoder, made on the prepare queue, arrives (video queue); none with `error` when
    // it could not be made.
    void encoderMade(std::shared_ptr<VideoEncoder> encoder, std::optional<EncoderError> error);
    ScreenStreamConfiguration makeStreamConfiguration(int width, int height, int fps) const;
    bool stillStarting() const;
    void reportFailure(const CaptureFailure& failure);
    void startIdleTimer();
    void idleTick();
    void screenOutput(ScreenFrame frame);
    // The presentation time to give the stream's next picture (video queue).
    double streamPTS(double candidate);
    void audioArrived(AudioSampleBuffer buffer);
    void drainAudio();
    void settleTry(size_t attempt, std::function<void(std::optional<ShareableContent>)> completion);
    std::shared_ptr<VideoEncoder> makeEncoder(int width, int height, int fps, EncoderBitrate bitrate,
                                              std::optional<EncoderError>* error) const;
    // A picture to warm a new encoder of this size on: the last screen image, else a grey one of the
    // captured size (video queue).
    PixelBufferPtr warmUpPicture(int width, int height) const;
    // Puts a prepared encoder in place of the current one, with the stream resized to match (video queue).
    void switchEncoder(std::shared_ptr<VideoEncoder> fresh, int fps, std::function<void(bool)> completion);

    const Settings settings_;
    const Callbacks callbacks_;
    const DispatchQueuePtr videoQueue_;
    const DispatchQueuePtr audioQueue_;
    const DispatchQueuePtr prepareQueue_;
    const std::shared_ptr<const CaptureServices> services_;

    mutable std::mutex lifecycleLock_;
    CaptureLifecycle lifecycle_;                           // lifecycleLock_
    std::optional<DisplayTarget::Geometry> activeGeometry_;  // lifecycleLock_
    std::optional<DisplayID> pendingBackingID_;            // lifecycleLock_
    std::unique_ptr<ScreenStream> stream_;                 // lifecycleLock_
    std::shared_ptr<VideoEncoder> encoder_;                // lifecycleLock_
    std::shared_ptr<AudioEncoder> audioEncoder_;           // lifecycleLock_
    std::unique_ptr<AudioSource> audioSource_;             // lifecycleLock_

    // Video queue only.
    int nativePixelWidth_ = 0;
    int nativePixelHeight_ = 0;
    double displayPointArea_ = 0;
    PixelBufferPtr lastCompleteBuffer_;
    double lastCompletePTS_ = 0;
    double lastCompleteAt_ = 0;
    std::optional<double> lastStreamPTS_;  // the latest time handed to any encoder of this engine
    int refineStage_ = 2;
    bool encoderPending_ = false;              // the start waits for its encoder
    std::function<void(bool)> startCompletion_;  // the start's completion while it waits
    WorkItemPtr idleTimer_;
    std::shared_ptr<std::function<void()>> idleTickHolder_;  // the repeating tick's body
    int smallDirtyStreak_ = 0;
    // The latest rate and frame rate asked for: a quality change's encoder, prepared meanwhile, takes
    // them when it is switched in.
    std::optional<EncoderBitrate> requestedBitrate_;
    std::optional<int> requestedFps_;

    AudioInbox audioInbox_{AudioEncoder::kMaxPendingFrames};
};
