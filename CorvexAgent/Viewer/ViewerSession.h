#pragma once
// The client side of one remote-control session with one host: the control connection and its
// opening (pairing or challenge, host proof), heartbeat, reconnects after a drop, quality and desktop
// requests, the media connection, the video and audio pipelines, and the published state the session
// window and the session lists show.
//
// Queues: all session logic runs on its serial network queue ("orvane.viewer.net"): public operations
// do their settings and published writes on the main thread, then hop there. Video is decoded on a
// queue of its own ("orvane.viewer.decode"), so heartbeats never wait behind it. Published state is
// written and read only on the main thread; onEnded and onPaired are called there. Timers and
// connection handlers hold the session weakly. A session ends exactly once (fail or disconnect); after
// that every operation that reaches its queue does nothing.
// Ownership: the viewer coordinator holds it (shared) with its window; create() only.

#include "CorvexAgent/Viewer/ChangeObservers.h"
#include "CorvexAgent/Viewer/PairedMac.h"
#include "CorvexAgent/Viewer/ViewerAudioPipeline.h"
#include "CorvexAgent/Viewer/ViewerDialRoutes.h"
#include "CorvexAgent/Viewer/ViewerPrefs.h"
#include "CorvexAgent/Viewer/ViewerVideoPipeline.h"
#include "CorvexAgent/Diagnostics/UsageTelemetry.h"
#include "CorvexAgent/Common/ReceivedFileReveal.h"
#include "CorvexAgent/Common/TransferSource.h"
#include "CorvexKit/ControlMessage.h"
#include "CorvexKit/IncomingTransfer.h"
#include "CorvexKit/WireParser.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/Connection.h"
#include "Platform/Qt/Pasteboard.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class OutgoingFileQueue;
class UserDefaults;

using TextProducer = std::function<std::string()>;

struct ViewerPhase {
    enum Kind { idle, connecting, pairing, authenticating, connected, reconnecting, failed };
    Kind kind = idle;
    std::string text;  // failed only

    // Live: dialling, pairing, authenticating, connected or reconnecting.
    bool isLive() const { return kind != idle && kind != failed; }
    bool operator==(const ViewerPhase& o) const { return kind == o.kind && (kind != failed || text == o.text); }
};

// The narrow view the input view holds (weakly) on a session.
class ViewerInputSession {
public:
    virtual ~ViewerInputSession() = default;
    virtual ViewerPhase phase() const = 0;
    virtual bool supportsPointerButtons() const = 0;
    virtual void send(const ControlMessage& message) = 0;
};

// What a session needs from the process; tests pass fakes.
struct ViewerSessionEnvironment {
    DispatchQueuePtr netQueue;     // "orvane.viewer.net"
    DispatchQueuePtr mainQueue;    // the UI thread's queue
    DispatchQueuePtr decodeQueue;  // "orvane.viewer.decode": video decoding, off the network queue
    UserDefaults* defaults = nullptr;
    std::function<ConnectionPtr(const Endpoint&, const ConnectionParameters&)> makeConnection;
    ViewerVideoPipeline::Decoders videoDecoders;
    ViewerAudioPipeline::Backends audio;
    // Whether videoDecoders decode HEVC 4:4:4 in hardware: the 4:4:4 wish when the user set none.
    std::function<bool()> hardwareDecodes444;
    std::vector<std::string> audioCodecIDs;

    // Clipboard and files. The pasteboard and revealFile are used on mainQueue only; no pasteboard
    // means no clipboard exchange. Incoming file writes run on fileIOQueue ("orvane.viewer.fileio").
    std::shared_ptr<Pasteboard> pasteboard;
    DispatchQueuePtr fileIOQueue;
    std::function<std::string()> downloadsDirectory;  // empty: the user's Downloads folder
    ReceivedFileReveal::Reveal revealFile;            // paced by ReceivedFileReveal
    IncomingTransfer::FreeSpaceProbe freeSpace;       // empty: statvfs

    // Real queues, connections, decoders and playback, with the desktop services installed below.
    static ViewerSessionEnvironment standard();
    // The program installs its pasteboard and its file-manager reveal once the QApplication exists;
    // every later standard() environment carries them. Thread-safe.
    static void installDesktopServices(std::shared_ptr<Pasteboard> pasteboard,
                                       ReceivedFileReveal::Reveal revealFile);
};

class ViewerSession final : public ViewerInputSession, public std::enable_shared_from_this<ViewerSession> {
public:
    struct Stats {
        int64_t fps = 0;
        double mbps = 0;
        int64_t rttMs = 0;
        bool operator==(const Stats&) const = default;
    };
    struct Transfer {
        uint32_t id = 0;
        std::string name;
        double fraction = 0;
        bool sending = false;
        bool operator==(const Transfer&) const = default;
    };
    // Everything the window and the lists read; main thread only.
    struct Published {
        ViewerPhase phase;
        TextProducer statusMessage = [] { return std::string(); };
        std::string macName;
        std::optional<std::string> macDeviceID;
        double remoteWidth = 1920, remoteHeight = 1080;
        double remoteAspect = 16.0 / 9.0;
        std::vector<DisplayInfo> displays;
        bool supportsPointerButtons = false;
        bool videoReady = false;
        Stats stats;
        std::string cursorShape = "arrow";
        std::string frontAppName;
        std::optional<Transfer> transfer;
        std::optional<std::string> toast;
        ViewerSessionMode mode = ViewerSessionMode::highPerformance;
        bool curtainEnabled = true;
        std::optional<PhysicalCurtainStatus> physicalCurtainStatus;
        bool chroma444Enabled = true;
        bool hostSupportsFit = false;
        bool hostSupportsCurtain = false;
        // The host does its desktop's own action for a shortcut text (lock, search, app switching).
        bool hostDoesDesktopShortcuts = false;
        bool remoteVirtualDesktop = false;
        std::optional<std::pair<int64_t, int64_t>> encodedPixelSize;
        std::optional<std::string> encodedChroma;
        bool audioEnabled = true;
        // Set while the host's stream is refused (statusMessage says why); a stream shown clears it.
        std::optional<PictureRefusal> pictureRefusal;
    };

    static std::shared_ptr<ViewerSession> create(ConnectTarget target, ViewerSessionEnvironment environment);
    ~ViewerSession() override;

    const std::string& id() const { return idText_; }
    const ConnectTarget& target() const { return target_; }

    // Main thread.
    const Published& published() const { return published_; }
    std::string statusText() const { return published_.statusMessage(); }
    std::string curtainStatusText() const;
    // Called after every change of published(), on the main thread. Returns a token.
    int observe(std::function<void()> observer);
    void removeObserver(int token);
    std::function<void()> onEnded;
    // Each completed opening's host record, called before the phase turns connected.
    std::function<void(const PairedMac&)> onPaired;

    // ViewerInputSession (phase and buttons: main thread; send: any thread).
    ViewerPhase phase() const override { return published_.phase; }
    bool supportsPointerButtons() const override { return published_.supportsPointerButtons; }
    void send(const ControlMessage& message) override;

    // Any thread.
    void connect();
    // Ends the session; the request holds the session until it has run, so the farewell, the teardown
    // and the closing of both connections happen even when every other holder lets go at once.
    void disconnect(bool userInitiated);
    // The coordinator could not store the record of a first pairing that this session handed to
    // onPaired: the host could not be reached again without its code, so the session ends as a
    // pairing whose keys could not be stored. Any thread.
    void pairingNotStored();
    // The coordinator could not update the stored record of a host it already knew: the session goes
    // on, and the user is told once per session. Any thread.
    void pairedListNotUpdated();

    // Main thread: settings and published state at once, then the network queue.
    void setMode(ViewerSessionMode mode);
    void setCurtain(bool enabled);
    void setChroma444(bool enabled);
    void applyQualityPreset(ViewerQualityPreset preset);
    void updateDesktop(ViewerViewport viewportPixels, bool retina);
    void selectDisplay(uint32_t displayID);
    void setAudioEnabled(bool enabled);
    // The tools menu: sends the local clipboard text to the host; the outcome shows as a toast.
    void sendClipboardToRemote();
    // Files picked in the open panel, sent one after another after any still queued. Any thread.
    void sendFiles(std::vector<std::string> paths);
    // How long published().toast stays before the session clears it; a newer toast replaces it at
    // once and gets its own full time. The window only draws what is published.
    static constexpr double toastDuration = 2.2;
    // A notice of a sentence or two (what the host could not do) stays long enough to be read.
    static constexpr double noticeDuration = 8;

    // The window lends its video view (held weakly).
    void setVideoSurface(const std::shared_ptr<VideoSurface>& surface) { video_.setSurface(surface); }

    // Texts for a network error, a host's refusal and a capture failure, in the current language.
    static std::string describe(const NetError& error);
    static std::string authFailureMessage(const AuthFailed& failure);
    static std::string captureFailureMessage(const CaptureError& error);
    static std::string pictureRefusalMessage(PictureRefusal refusal);
    // The catalogue key whose text in any language equals `reason`, in the current language.
    static std::optional<std::string> localizedLegacyReason(const std::string& reason,
                                                            const std::vector<std::string>& keys);

private:
    enum class Handshake { serverIdentity, pairingOrChallenge, enrolling, challenge, acknowledgment, ready };

    ViewerSession(ConnectTarget target, ViewerSessionEnvironment environment);
    void install();

    // Published writes and toasts, on the main thread.
    void publish(std::function<void(Published&)> change);
    void setPhase(ViewerPhase phase, TextProducer status);
    void setStatus(TextProducer status);
    void showToast(TextProducer text, double duration = toastDuration);
    void notifyObservers();

    // Control connection and opening.
    void openControlConnection();
    void handleState(const ConnectionPtr& connection, const ConnectionState& state);
    void receive(const ConnectionPtr& connection);
    void handleFrames(std::vector<WireFrame> frames, const ConnectionPtr& via);
    void handle(const ControlMessage& message, const ConnectionPtr& via);
    void sendOnNet(const ControlMessage& message, ConnectionPtr on = nullptr);
    void sendHello();
    void handleServerHello(const ServerHello& hello);
    void startPairing();
    void handleEnrollResult(const EnrollResult& result);
    void handleChallenge(const AuthChallenge& challenge);
    void handleHelloAck(const HelloAck& ack);
    void notePaired();
    void armConnectWatchdog();
    void tryNextRoute(const NetError& error, TextProducer otherwise);
    // The TLS settings of every connection to this host: our paired key once the host takes it,
    // else the code. Nothing when the paired key cannot be computed (the code is never the fallback).
    std::optional<ConnectionParameters> transportParameters() const;
    // A TLS handshake failed: with the paired key, the computer at this address could not prove it
    // is the paired one; with the code, the code is wrong.
    void failTransport(const NetError& error);
    void failPairedKey();

    // Heartbeat, losses and ends.
    void startHeartbeat();
    void heartbeatTick();
    void handleHeartbeatAnswer();
    void connectionLost(TextProducer message);
    void fail(TextProducer message, bool userEnded);
    void failIdentity();
    void failKeyStore();
    void noticeKeyStore();
    void teardown();
    void handleAuthFailed(const AuthFailed& failure);
    void disconnectOnNet(bool userInitiated);

    // Requests.
    QualityRequest currentQuality();
    QualityRequest recordCurrentQuality();
    QualityRequest record(QualityRequest request);
    void sendQuality(bool force);
    void syncDesktop();
    void fallbackFromChroma444();
    void pictureRefused(PictureRefusal refusal);
    void handleCaptureError(const CaptureError& error);
    void handleHostNotice(const HostNotice& notice);

    // Media.
    void openMediaConnection(const Bytes& token);
    void receiveMedia(const ConnectionPtr& connection);
    void dropMedia(const ConnectionPtr& connection);
    void scheduleMediaReconnect();
    std::optional<NetworkPath> activeMediaPath() const;
    void startStatsTimer();
    void statsTick();
    void armVideoWatchdog(std::shared_ptr<int> attempts);

    // Clipboard and files, on the network queue.
    void receiveClipboard(const std::string& text);
    std::shared_ptr<OutgoingFileQueue> makeOutgoingFileQueue();
    void beginIncomingFile(const FileBegin& begin, const ConnectionPtr& on);
    void handleFileChunk(const Bytes& payload, const ConnectionPtr& on);
    void finishIncomingFile(const FileEnd& end, const ConnectionPtr& on);
    void cancelFileReceived(const ConnectionPtr& on);
    void endTransfers();
    // Any queue: clears the shown transfer if it is this one, and tells the user how it ended (`failure`
    // says why nothing was published).
    void notifyReceived(uint32_t id, const std::string& name, const std::optional<std::string>& path,
                        IncomingTransfer::Reason failure = IncomingTransfer::Reason::incomplete);
    // Network queue: the io queue found the incoming file `generation` failed before its end.
    void incomingFileFailed(uint64_t generation, IncomingTransfer::Failure failure);

    template <class F>
    void onNet(F&& work);

    // Fixed parts.
    const std::string idText_;
    SessionUsage usage_;
    const ConnectTarget target_;
    ViewerSessionEnvironment env_;
    ViewerVideoPipeline video_;
    ViewerAudioPipeline audio_;
    WireParser parser_;
    WireParser mediaParser_;
    ViewerDialRoutes dialRoutes_;

    // Main thread.
    Published published_;
    ChangeObservers observers_;

    // Network queue: connection and opening.
    ConnectionPtr connection_;
    bool transportReady_ = false;
    bool hostAcceptsViewerExit_ = false;
    Handshake handshake_ = Handshake::serverIdentity;
    Bytes viewerNonce_;
    std::optional<Bytes> pendingPeerKey_;
    bool requiresHostProof_ = false;
    bool verifiedHostProof_ = false;
    bool remoteProtectsOccupiedSession_ = false;
    bool authenticated_ = false;
    bool everConnected_ = false;
    bool closed_ = false;
    int reconnectAttempts_ = 0;
    static constexpr int maxReconnectAttempts_ = 8;
    std::optional<std::string> confirmedHostID_;
    // The host whose connections this session keys with our paired key: from the paired record, or
    // from the first helloAck of a host that proved its key and announced it.
    std::optional<std::string> pairedKeyHost_;
    std::string remoteMacDeviceID_;
    std::string remoteMacName_;
    WorkItemPtr connectWatchdog_;
    WorkItemPtr heartbeat_;
    std::vector<double> heartbeatSendTimes_;
    double latestRTT_ = 0;
    std::optional<double> pendingRTTSample_;
    bool videoReadyFlag_ = false;
    bool pictureRefused_ = false;  // the stream of the last videoConfig is refused

    // Network queue: requests.
    std::optional<QualityRequest> lastSentQuality_;
    std::optional<bool> chromaOverride_;
    bool decoderRejected444_ = false;
    bool hostSupportsLANQuality_ = false;
    bool directLAN_ = false;
    ViewerLANBudget lanBudget_;
    ViewerSessionMode modeFlag_;
    bool curtainFlag_ = true;
    ViewerViewport viewportPixels_;
    bool viewportRetina_ = true;
    bool hostFitFlag_ = false;
    bool hostCurtainFlag_ = false;
    std::optional<VirtualDisplayRequest> lastDesktopRequest_;
    bool legacyHostNoticeShown_ = false;
    // Net queue: the host answered HostNotice::featureKey; which notices the session has shown.
    bool hostSendsNotices_ = false;
    bool textLeftOutShown_ = false;
    bool gestureUnboundShown_ = false;
    bool shortcutUnboundShown_ = false;
    bool keyStoreNoticeShown_ = false;
    double lastCaptureErrorAt_ = -1e9;
    bool firstVideoConfigSeen_ = false;
    bool audioEnabledFlag_ = true;
    std::optional<AudioConfig> lastAudioConfig_;

    // Network queue: media and health.
    ConnectionPtr mediaConnection_;
    bool mediaAttached_ = false;
    std::optional<Bytes> lastMediaToken_;
    int mediaReconnectAttempts_ = 0;
    WorkItemPtr statsTimer_;
    double lastTick_ = 0;
    WorkItemPtr videoWatchdog_;
    double lastCaptureAliveAt_ = 0;
    bool captureAlive_ = false;
    int stalledSamples_ = 0;

    // Network queue: files.
    std::unique_ptr<IncomingTransfer> incomingFile_;
    std::unique_ptr<ReceivedFileReveal> receivedReveal_;  // main queue; made with the first file shown
    uint64_t incomingGeneration_ = 0;  // counts incoming files, so a late failure report finds its own
    std::shared_ptr<OutgoingFileQueue> outgoingFiles_;  // made with the first files to send

    // Main thread: the pending hide of the current toast.
    WorkItemPtr toastWork_;
};
