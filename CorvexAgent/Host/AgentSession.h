#pragma once
// The host side of one remote-control session: from the viewer's hello on an accepted control
// connection until the session closes. Covers the opening (pairing, approval, challenge and host
// proof), control dispatch, media connections, heartbeat and the close sequence.
//
// Queue: everything runs on the server queue "corvex.server", shared by the listener and every
// session; public operations called from other threads hop onto it. The approval dialog and the
// hooks run on the main queue and hop back.
// Ownership: AgentServer holds the current session until the next accepted viewer replaces it;
// callbacks hold the session weakly. AgentSession::current() is a weak process-wide reference.

#include "CorvexAgent/Common/HostStatus.h"
#include "CorvexAgent/Common/ReceivedFileReveal.h"
#include "CorvexAgent/Diagnostics/ConnectionPerformanceMonitor.h"
#include "CorvexAgent/Diagnostics/UsageTelemetry.h"
#include "CorvexAgent/Host/CaseControlEnd.h"
#include "CorvexAgent/Host/HostEnvironment.h"
#include "CorvexAgent/Capture/CaptureQualityChanges.h"
#include "CorvexAgent/Capture/CaptureRecoveryPolicy.h"
#include "CorvexAgent/Capture/VideoSendWindow.h"
#include "CorvexAgent/Host/HostHeartbeatWatchdog.h"
#include "CorvexAgent/Host/HostLoad.h"
#include "CorvexAgent/Host/SessionCapture.h"
#include "CorvexAgent/Host/LocalControlStops.h"
#include "CorvexAgent/Host/ViewerFaultLinks.h"
#include "CorvexAgent/Common/TransferSource.h"
#include "CorvexKit/ControlMessage.h"
#include "CorvexKit/IncomingTransfer.h"
#include "CorvexKit/WireParser.h"
#include "Platform/Net/Connection.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class InputInjector;
class OutgoingFileQueue;
struct ClipboardWatcher;

class AgentSession : public std::enable_shared_from_this<AgentSession> {
public:
    enum class AuthState { start, awaitingEnroll, awaitingApproval, awaitingResponse, authed, rejected };

    struct Callbacks {
        std::function<void(const HostStatus&)> onStatus;
        // A challenge response was checked (lockout bookkeeping); hops onto the server queue itself.
        std::function<void(bool success)> onAuthResult;
        std::function<bool(const std::string& device, const std::optional<std::string>& session)> isResumedSession;
        std::function<std::optional<uint16_t>()> quicPortProvider;
        // Set only for a viewer resuming its own running session over a new connection (the old one
        // has gone silent, the host has not yet noticed): called once this session has proven it is
        // that viewer, before it begins. True when it took the old session's place; false refuses it
        // as busy.
        std::function<bool()> replacePredecessor;
    };

    static std::shared_ptr<AgentSession> create(ConnectionPtr connection, DispatchQueuePtr queue,
                                                std::shared_ptr<LocalControlStops> localStops,
                                                std::shared_ptr<ViewerFaultLinks> viewerFaultLinks,
                                                Callbacks callbacks, HostEnvironment environment);
    ~AgentSession();

    // The bytes the listener already read: the hello frame and anything behind it. Once, on the queue.
    void start(const Bytes& initialData);

    // Callable from any thread: schedules the close sequence on the session queue.
    void close(bool endedByHost, std::optional<double> ifHeartbeatUnchanged = std::nullopt);

    // Media connections presented with the media token; on the queue. False: the listener cancels it.
    [[nodiscard]] bool attachMedia(ConnectionPtr connection, const Bytes& token, const Bytes& remainder);
    // The same for a connection from the QUIC media listener; once attached it becomes the video route
    // and gets the QUIC keep-alive.
    [[nodiscard]] bool attachQUICMedia(ConnectionPtr connection, const Bytes& token, const Bytes& remainder);

    // Sends one control message on the control connection (nothing once closed or unencodable).
    void sendControl(const ControlMessage& message);
    void sendControl(const ControlMessage& message, const ConnectionPtr& on, Connection::SendCompletion completion);

    // Files the local user chose to send to the viewer, queued behind any file still going out; any
    // thread (the shell calls it on the main thread).
    void sendFiles(std::vector<std::string> paths);

    // The display side reports the curtain and the physical outputs (any thread).
    void physicalCurtainChanged(PhysicalCurtainStatus status, bool outputOff);

    // Read on the session queue (the listener shares it).
    AuthState authState() const { return authState_; }
    bool isClosed() const { return closed_; }
    const std::string& clientDeviceID() const { return clientDeviceID_; }
    const std::optional<std::string>& controlSessionID() const { return controlSessionID_; }
    const Bytes& mediaToken() const { return mediaToken_; }
    std::optional<CaseControlEnd> closeReason() const { return diagnosticCloseReason_; }
    bool startupFailed() const { return startupFailed_; }
    const ConnectionPtr& controlConnection() const { return connection_; }
    const ConnectionPtr& mediaConnection() const { return mediaConnection_; }
    const ConnectionPtr& quicMediaConnection() const { return quicMediaConnection_; }
    // The connection video goes out on: the QUIC media connection when attached, else the TCP media
    // connection, else the control one.
    const ConnectionPtr& videoRoute() const {
        return quicMediaConnection_ ? quicMediaConnection_ : mediaConnection_ ? mediaConnection_ : connection_;
    }

    // The authenticated session, published for the shell (main thread) and the display side.
    static std::shared_ptr<AgentSession> current();
    // The device name of the viewer whose session began last (own lock).
    static std::string currentPeerName();
    // The frame rate the viewer asked for in its latest quality request (0: none). Any thread.
    int viewerFrameRate() const { return viewerFrameRate_.load(); }

    static constexpr double openingDeadline = 45;
    static constexpr double approvalDeadline = 180;
    static constexpr size_t receiveMaximum = 1 << 20;

    // What a quality request resolves to.
    struct ResolvedQuality {
        int fps = 60;
        int longEdge = 1920;
        std::optional<AudioCodecKind> audioCodec;
        bool chroma444 = false;
        double bitrateMbps = 15;
    };
    // The frame-rate loop: an optional limit from `rates`, and its pressure and headroom streaks.
    struct AdaptiveFrameRate {
        std::optional<int> limit;
        int pressureWindows = 0;
        int healthyWindows = 0;
        static constexpr int rates[] = {15, 24, 30, 45, 60, 90, 120};
        // The highest of `rates` no higher than `cap`; the lowest when all are.
        static int rateAtMost(double cap) {
            int found = rates[0];
            for (int rate : rates) {
                if (rate <= cap) found = rate;
            }
            return found;
        }
        // Half the long edge, when even 30 frames a second at the full size are too many for the host
        // (a small or busy one): the encoder halves such pictures cheaply, where any other size would
        // cost a general scaler more than it saves. Absent means no limit. Kept like `limit`.
        std::optional<int> longEdgeLimit;
        // The encoder's long edge when the long-edge limit was set: one the host could not keep up
        // with, not tried again for a minute from `failedAt`.
        int fullLongEdge = 0;
        double failedAt = 0;
        static constexpr int smallestLongEdge = 640;
        // Seconds from a change on the screen to its picture on the network that the host may take: a
        // change waits up to a frame interval for its picture, then for the encoder. Fifty leaves the
        // network and the viewer's decode the rest of the 60 ms that feel immediate; at 30 pictures a
        // second the encoder gets half the interval.
        static constexpr double latencyBudget = 0.050;
        // The encoder's share of the budget at `fps`, in milliseconds. Below 30 a second the wait for
        // the picture takes most of the budget by itself: such a stream is not held to it (none).
        static std::optional<double> encodeAllowanceMs(double fps) {
            if (fps < 30) return std::nullopt;
            return (latencyBudget - 1.0 / fps) * 1000;
        }
    };

    // Read on the session queue; for the display side and tests.
    int64_t captureGeneration() const { return captureGeneration_; }
    const SessionCapturePtr& capture() const { return capture_; }
    const CaptureRecoveryPolicy& captureRecovery() const { return captureRecovery_; }
    const std::optional<CaptureError>& lastCaptureFailure() const { return lastCaptureFailure_; }
    const CaptureQualityChanges& qualityChanges() const { return qualityChanges_; }
    const VideoSendWindow& videoWindow() const { return videoWindow_; }
    double currentBitrate() const { return currentBitrate_; }
    double requestedBitrate() const { return requestedBitrate_; }
    int appliedFPS() const { return appliedFPS_; }
    int appliedLongEdge() const { return appliedLongEdge_; }
    int resolutionTier() const { return resolutionTier_; }
    const AdaptiveFrameRate& frameRate() const { return frameRate_; }
    bool audioMuted() const { return audioMuted_; }
    bool changingDisplay() const;
    bool fullscreenActive() const { return fullscreenActive_; }
    const std::string& fullscreenOwner() const { return fullscreenOwner_; }
    ResolvedQuality resolveQuality(const std::optional<QualityRequest>& request) const;
    // Restarts capture when the captured display changed (or when forced), once, `delay` after the last call.
    void scheduleScreenResync(double delay, bool force);
    // One tick of the performance loop (the 1-second timer calls it; tests call it with their clock).
    void samplePerformance(double now);

private:
    AgentSession(ConnectionPtr connection, DispatchQueuePtr queue, std::shared_ptr<LocalControlStops> localStops,
                 std::shared_ptr<ViewerFaultLinks> viewerFaultLinks, Callbacks callbacks, HostEnvironment environment);

    // Opening.
    void handleHello(const Hello& hello);
    void handleEnroll(const Enroll& enroll);
    void handleAuthResponse(const AuthResponse& response);
    void approvalAnswered(bool approved, const Enroll& enroll);
    void sendChallenge();
    void scheduleHandshakeDeadline(double seconds);
    void requestLegacyReconnectApproval();
    void beginSession();
    void sendControlThenClose(const ControlMessage& message);
    void refuse(const char* reasonKey, std::string_view code);
    bool resumesRunningSession() const { return static_cast<bool>(callbacks_.replacePredecessor); }
    void refuseAsBusy();
    void resumeInPlaceOfPredecessor();
    void report(const std::string& key, std::optional<std::string> argument = std::nullopt);

    // Dispatch.
    void handle(const WireFrame& frame, const ConnectionPtr& on);
    void dispatch(const ControlMessage& message, const ConnectionPtr& on);
    void handleViewerFault(const ViewerFaultSummary& fault);
    InputInjector* injector();  // nothing when the environment makes none

    // Media and receive loops.
    void receiveLoop();
    // The two media slots share their steps; `quic` picks the slot (and its diagnostics number).
    bool attachMediaSlot(bool quic, ConnectionPtr connection, const Bytes& token, const Bytes& remainder);
    void mediaReceiveLoop(const ConnectionPtr& connection, bool quic = false);
    void dropMedia(const ConnectionPtr& connection, int code);
    void dropQUICMedia(const ConnectionPtr& connection, int code);
    void dropMediaSlot(bool quic, const ConnectionPtr& connection, int code);
    void feed(WireParser& parser, const Bytes& data, const ConnectionPtr& on);

    // Heartbeat and close.
    void observeControlClose(CaseControlEnd reason);
    void answerHeartbeat();
    void startHeartbeatWatchdog();
    void scheduleHeartbeatTick(uint64_t generation, double delay);
    void checkHeartbeat();
    void closeNow(bool endedByHost, std::optional<double> ifHeartbeatUnchanged);
    void sendCursorPosition();

    // Screen.
    void sendScreenInfo();
    void handleSelectDisplay(const SelectDisplay& select);
    void handleVirtualDisplay(const VirtualDisplayRequest& request);
    bool featuresContain(std::string_view feature) const;
    // Tells a viewer that offered HostNotice::featureKey, once per kind (a HostNotice kind), what its
    // input could not do here.
    void tellShortfall(std::string_view kind);
    void screenResync();
    void finishScreenResync();
    void virtualDisplayRequestApplied(bool changed, std::optional<uint32_t> virtualID,
                                      std::optional<uint32_t> previousDisplay, bool enabled);
    std::optional<uint32_t> currentDisplayID() const;
    void reportDisplayStatus(const std::string& key, std::optional<std::string> argument = std::nullopt);
    // Once no display change is under way, a display status gives way to "Connected".
    void settleDisplayStatus();
    // Capture of a virtual display the viewer's request just made: poll until capture can see it,
    // then restart on it with that content; the forced resync scheduled here takes over otherwise.
    void prepareVirtualCapture(uint32_t displayID);
    void virtualContentReady(const std::shared_ptr<TaskSafety>& task, uint32_t displayID, PreparedContent content);
    void cancelVirtualPreparation();
    void applyMacFullscreen(const VirtualDisplayRequest& request);
    void releaseInvalidFullscreen();
    void endFullscreenLease();
    void checkFullscreenLease();
    // Asks the lease on the main queue whether it still holds; `then` runs back on the session queue
    // unless the session is gone or closed by then.
    void askFullscreenLease(std::function<void(AgentSession&, bool active)> then);

    // Capture attempts.
    void startCapture(const std::optional<QualityRequest>& request, bool preserveAdaptation, bool retryBacking,
                      PreparedContent preparedContent = nullptr);
    void awaitSettledBacking(int64_t generation);
    void settledBackingCheck(int64_t generation, uint32_t displayID, PreparedContent content);
    bool acceptCaptureFrame();
    bool captureAttemptIsCurrent(int64_t generation);
    bool captureBudgetExpired() const;
    void endWithLastFailure();
    void armCaptureDeadline(double deadline, int64_t generation);
    void retryCapture(const CaptureError& error, int64_t generation);
    void handleCaptureFailure(const SessionCaptureFailure& failure, int64_t generation);
    void captureTargetRemoved();
    void applyNoDisplayRules(const CaptureError& notReady, int64_t generation);
    void finishCaptureFailure(const CaptureError& error);
    void releasePhysicalOutputDuringCaptureFailure();
    void logCaptureFailure(const CaptureError& error, bool terminal);
    void cancelCaptureWork();
    void stopCapture();
    SessionCaptureCallbacks captureCallbacks(int64_t generation);
    void captureConfig(const VideoConfig& config);
    // Reports the stream's shape, transport, path and backlog to diagnostics (at each video configuration,
    // and when the health classifier sees a persistent problem).
    void recordStreamContext();
    bool captureFresh() const;
    // (Re)begins the streaming activity in the form that suits the physical outputs now.
    void beginStreamingActivity();
    // A capture start or retry under way within the open retry budget (see answerHeartbeat).
    bool captureRestarting() const;
    // The captured display is still there, at another place in the root window.
    bool capturedDisplayMoved() const;
    int displayKind(const std::optional<CaptureGeometry>& geometry) const;
    std::optional<CaptureGeometry> currentScreenGeometry() const;

    // Send path.
    const ConnectionPtr& mediaRoute() const;
    // The stream's description goes on the connection its frames take, ahead of them: on another
    // connection a key frame of a new stream could overtake it and meet the previous stream's decoder.
    void describeVideoStream(const VideoConfig& config);
    void sendVideo(const Bytes& wireData, bool isKeyframe);
    void requestRecoveryKeyframeIfNeeded();
    void refreshVideoRoute();
    void sendAudioPacket(const AudioFramePacket& packet);

    // Quality.
    void scheduleQualityApply();
    void applyPendingQuality();
    void updateCaptureOnline(int fps, int longEdge, bool frameRateOnly);
    void updateEncoderBitrate(const SessionCapturePtr& engine, int64_t revision, bool preserveAdaptation, bool ok);
    void recoverStalledQualityUpdate(int64_t operation, int64_t baseline);
    void restartWithRequest(bool preserveAdaptation);
    void resetAdaptationWindow();

    // Adaptation.
    bool adaptationGate() const;
    void evaluateAdaptation();
    void noteClientStats(const ClientStats& stats);
    void applyBitrate(double mbps);
    void noteFloorCongestion();
    void raiseResolutionStep();
    std::pair<int, int> stepValues(int tier) const;
    void startPerformanceMonitor();
    void startDesktopWatchers();
    void startScreenWatcher();
    // `encodeMs`: the encoder's mean time per picture; `slowEncodeMs`: its 95th percentile.
    void frameRateStep(double sourceFPS, double sentFPS, std::optional<double> encodeMs,
                       std::optional<double> slowEncodeMs, std::optional<double> cpu, std::optional<int64_t> decodeFPS,
                       std::optional<int64_t> flushes, int encodedLongEdge, std::optional<double> ownCPU, double now);
    // Applies a new frame-rate or long-edge limit of the frame-rate loop (ceiling: the loop's ceiling).
    void applyFrameRateLimits(int ceiling);

    std::weak_ptr<AgentSession> weak() { return weak_from_this(); }

    // Connection, coding and links to the listener.
    ConnectionPtr connection_;
    DispatchQueuePtr queue_;
    std::shared_ptr<LocalControlStops> localStops_;
    std::shared_ptr<ViewerFaultLinks> viewerFaultLinks_;
    Callbacks callbacks_;
    HostEnvironment environment_;
    WireParser parser_;

    // Opening and authentication.
    AuthState authState_ = AuthState::start;
    WorkItemPtr handshakeDeadline_;
    std::string clientDeviceID_;
    std::string clientDeviceName_;
    std::optional<std::string> controlSessionID_;
    std::optional<std::vector<std::string>> clientFeatures_;
    std::optional<Bytes> viewerNonce_;
    std::optional<Bytes> pendingNonce_;
    // The local user's open question about this viewer's enrolment: its ticket and the name it shows.
    // It is withdrawn when the session ends unanswered.
    struct OpenQuestion {
        uint64_t ticket = 0;
        std::string deviceName;
    };
    std::optional<OpenQuestion> openQuestion_;
    Bytes mediaToken_;
    bool startupFailed_ = false;
    SessionUsage usage_;

    // Media connections.
    ConnectionPtr mediaConnection_;
    WireParser mediaParser_;
    ConnectionPtr quicMediaConnection_;
    WireParser quicParser_;

    // Heartbeat, close and diagnostics.
    bool closed_ = false;
    HostHeartbeatWatchdog heartbeat_;
    uint64_t heartbeatTimerGeneration_ = 0;
    bool heartbeatRunning_ = false;
    std::optional<CaseControlEnd> diagnosticCloseReason_;
    double diagnosticStart_ = 0;
    std::optional<double> diagnosticHeartbeatSample_;
    std::optional<int64_t> diagnosticLink_;
    bool acceptedViewerFault_ = false;
    bool toldTextLeftOut_ = false;
    bool toldGestureUnbound_ = false;
    bool toldShortcutUnbound_ = false;
    bool allowsHardwareBlanking_ = false;

    // Screen and displays.
    std::optional<CaptureGeometry> lastAcknowledgedGeometry_;
    bool needsDisplayAck_ = false;
    // The status line describes a display change (a virtual display request, a switch, a restart); the
    // stream's first configuration after it, or the change ending without a restart, takes it back.
    bool displayStatusShown_ = false;
    bool physicalOutputOff_ = false;
    bool judgeLossAtRetry_ = false;  // a retried stream failure: the retry decides whether capture was lost
    PhysicalCurtainStatus curtainStatus_ = PhysicalCurtainStatus::off;
    bool userDisabledVD_ = false;
    bool displayRequestInFlight_ = false;
    // The current attempt's display was taken away as asked; the next start clears it.
    bool captureTargetRemoved_ = false;
    // The virtual display whose capture is being prepared, and the poll doing it (closed to cancel
    // it; the poll runs on virtualContentQueue_ and hops back here with what it found).
    std::optional<uint32_t> preparingVirtualID_;
    std::shared_ptr<TaskSafety> virtualContentTask_;
    DispatchQueuePtr virtualContentQueue_;  // made with the first preparation
    std::optional<std::pair<int64_t, int64_t>> diagnosticScreenCounts_;
    // Full-screen fit: this session's owner id towards the lease, the fit in flight, whether the
    // lease holds, and the viewer's id of the fit last applied.
    std::string fullscreenOwner_;
    std::optional<uint64_t> fullscreenOperation_;
    uint64_t fullscreenOperations_ = 0;
    bool fullscreenActive_ = false;
    std::optional<uint32_t> fullscreenRequestID_;

    // Input.
    std::shared_ptr<InputInjector> injector_;

    // Capture attempts (one engine at a time; a generation per start and per terminal failure).
    SessionCapturePtr capture_;
    int64_t captureGeneration_ = 0;
    CaptureRecoveryPolicy captureRecovery_;
    WorkItemPtr captureRetryWork_;
    WorkItemPtr captureDeadlineWork_;
    bool captureHasFrame_ = false;
    std::optional<CaptureError> lastCaptureFailure_;
    std::optional<CaptureGeometry> captureGeometry_;
    bool headlessVDRetried_ = false;
    bool chroma444Blocked_ = false;
    std::shared_ptr<void> activity_;
    std::optional<int64_t> diagnosticFirstFrame_;
    WorkItemPtr screenChangeDebounce_;
    bool resyncForce_ = false;
    std::shared_ptr<void> screenObserver_;  // display changes, reported on the main queue until released

    // Send path.
    std::optional<VideoConfig> videoConfig_;   // the current stream's description
    std::weak_ptr<Connection> describedRoute_;  // the connection it last went on
    VideoSendWindow videoWindow_;
    int64_t windowSent_ = 0;
    int64_t windowDropped_ = 0;
    double windowSendLatency_ = 0;
    int64_t windowLatencySamples_ = 0;
    int64_t framesSentTotal_ = 0;
    std::optional<int64_t> reportedOutputFrameGeneration_;
    bool audioMuted_ = false;

    // Quality.
    CaptureQualityChanges qualityChanges_;
    std::atomic<int> viewerFrameRate_{0};  // qualityChanges_.requested's maxFPS, for the display side
    double requestedBitrate_ = 15;
    double currentBitrate_ = 15;
    bool adaptiveEnabled_ = true;
    int requestedFPSClamped_ = 0;
    int requestedLongEdgeClamped_ = 0;
    int appliedFPS_ = 0;
    int appliedLongEdge_ = 0;
    WorkItemPtr pendingQualityApply_;

    // Adaptation.
    static constexpr double minBitrate = 4;
    double windowStart_ = 0;
    int stableWindows_ = 0;
    int resolutionTier_ = 0;
    int floorCongestedWindows_ = 0;
    int tierRecoveryWindows_ = 0;
    AdaptiveFrameRate frameRate_;
    HostCPUUsage hostCPU_;
    ProcessCPUUsage ownCPU_;
    std::optional<ClientStats> pendingViewerStats_;
    uint64_t performanceTimerGeneration_ = 0;
    double performancePreviousTick_ = 0;
    struct PerformanceBaseline {
        uint64_t encoderSerial = 0;  // the counters' serial: the same encoder as at the baseline
        double time = 0;
        int64_t sent = 0;
    };
    std::optional<PerformanceBaseline> performanceBaseline_;
    // Health classifier for diagnostics; back to its initial state whenever the baseline is dropped or renewed.
    ConnectionPerformanceMonitor diagnosticPerformance_;

    // Clipboard sync: the watcher polls the pasteboard on the main queue; remote texts are written there
    // one at a time, the newest waiting one replacing older ones.
    void startClipboardWatcher();
    void applyRemoteClipboard(const std::string& text);
    void stopClipboardWatcher();
    std::shared_ptr<ClipboardWatcher> clipboardTimer_;
    bool writingClipboard_ = false;
    std::optional<std::string> nextClipboardText_;

    // File transfer: one file out at a time from the queue, one file in at a time.
    std::shared_ptr<OutgoingFileQueue> makeOutgoingFileQueue();
    void beginIncomingFile(const FileBegin& begin, const ConnectionPtr& on);
    void handleFileChunk(const Bytes& payload, const ConnectionPtr& on);
    void finishIncomingFile(const FileEnd& end, const ConnectionPtr& on);
    // A media connection dropped: abandons the incoming file that arrives on it.
    void cancelFileReceived(const ConnectionPtr& on);
    // The io queue found the incoming file `generation` failed before its end: drop it and say why now.
    void incomingFileFailed(uint64_t generation, IncomingTransfer::Failure failure);
    // Close: stops the watcher and abandons the incoming file and the waiting outgoing ones.
    void endTransfers();
    void setProgressText(std::optional<std::string> text);
    std::unique_ptr<IncomingTransfer> incomingFile_;
    std::shared_ptr<ReceivedFileReveal> receivedReveal_;  // used on the main queue
    uint64_t incomingGeneration_ = 0;  // counts incoming files, so a late failure report finds its own
    DispatchQueuePtr fileIOQueue_;  // made with the first incoming file
    int lastProgressPct_ = -1;
    std::shared_ptr<OutgoingFileQueue> outgoingFiles_;  // made with the first files to send

    // Desktop watchers (sampling on the main queue).
    std::shared_ptr<FrontAppWatcher> frontAppWatcher_;
    std::shared_ptr<CursorShapeWatcher> cursorWatcher_;
};
