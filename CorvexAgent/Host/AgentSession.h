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
#include "CorvexAgent/Diagnostics/UsageTelemetry.h"
#include "CorvexAgent/Host/CaseControlEnd.h"
#include "CorvexAgent/Host/HostEnvironment.h"
#include "CorvexAgent/Host/HostHeartbeatWatchdog.h"
#include "CorvexAgent/Host/LocalControlStops.h"
#include "CorvexAgent/Host/ViewerFaultLinks.h"
#include "CorvexKit/ControlMessage.h"
#include "CorvexKit/WireParser.h"
#include "Platform/Net/Connection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class InputInjector;

class AgentSession : public std::enable_shared_from_this<AgentSession> {
public:
    enum class AuthState { start, awaitingEnroll, awaitingApproval, awaitingResponse, authed, rejected };

    struct Callbacks {
        std::function<void(const HostStatus&)> onStatus;
        // A challenge response was checked (lockout bookkeeping); hops onto the server queue itself.
        std::function<void(bool success)> onAuthResult;
        std::function<bool(const std::string& device, const std::optional<std::string>& session)> isResumedSession;
        std::function<std::optional<uint16_t>()> quicPortProvider;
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

    // Sends one control message on the control connection (nothing once closed or unencodable).
    void sendControl(const ControlMessage& message);
    void sendControl(const ControlMessage& message, const ConnectionPtr& on, Connection::SendCompletion completion);

    // The display side reports the curtain and the physical outputs (any thread).
    void physicalCurtainChanged(PhysicalCurtainStatus status, bool outputOff);

    // Read on the session queue (the listener shares it).
    AuthState authState() const { return authState_; }
    bool isClosed() const { return closed_; }
    const std::string& clientDeviceID() const { return clientDeviceID_; }
    const Bytes& mediaToken() const { return mediaToken_; }
    std::optional<CaseControlEnd> closeReason() const { return diagnosticCloseReason_; }
    bool startupFailed() const { return startupFailed_; }
    const ConnectionPtr& controlConnection() const { return connection_; }
    const ConnectionPtr& mediaConnection() const { return mediaConnection_; }
    // The connection video goes out on: the TCP media connection when attached, else the control one.
    const ConnectionPtr& videoRoute() const { return mediaConnection_ ? mediaConnection_ : connection_; }

    // The authenticated session, published for the shell (main thread) and the display side.
    static std::shared_ptr<AgentSession> current();
    // The device name of the viewer whose session began last (own lock).
    static std::string currentPeerName();

    static constexpr double openingDeadline = 45;
    static constexpr double approvalDeadline = 180;
    static constexpr size_t receiveMaximum = 1 << 20;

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
    void report(const std::string& key, std::optional<std::string> argument = std::nullopt);

    // Dispatch.
    void handle(const WireFrame& frame, const ConnectionPtr& on);
    void dispatch(const ControlMessage& message, const ConnectionPtr& on);
    void handleViewerFault(const ViewerFaultSummary& fault);
    InputInjector* injector();  // nothing when the environment makes none

    // Media and receive loops.
    void receiveLoop();
    void mediaReceiveLoop(const ConnectionPtr& connection);
    void dropMedia(const ConnectionPtr& connection, int code);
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
    Bytes mediaToken_;
    bool startupFailed_ = false;
    std::optional<QualityRequest> requestedQuality_;
    SessionUsage usage_;

    // Media connections.
    ConnectionPtr mediaConnection_;
    WireParser mediaParser_;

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
    bool allowsHardwareBlanking_ = false;

    // Screen and displays.
    std::optional<CaptureGeometry> lastAcknowledgedGeometry_;
    bool needsDisplayAck_ = false;
    bool physicalOutputOff_ = false;
    PhysicalCurtainStatus curtainStatus_ = PhysicalCurtainStatus::off;
    bool userDisabledVD_ = false;
    bool displayRequestInFlight_ = false;
    std::optional<std::pair<int64_t, int64_t>> diagnosticScreenCounts_;

    // Input.
    std::shared_ptr<InputInjector> injector_;
};
