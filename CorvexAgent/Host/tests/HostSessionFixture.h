#pragma once
// A host under test: AgentServer on a FakeListener and ManualLoop queues, with the record store in a
// temporary folder, and scripted viewers that speak the protocol from CorvexKit alone.

#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexKit/ControlMessage.h"
#include "CorvexKit/DeviceAuth.h"
#include "CorvexKit/Pairing.h"
#include "CorvexKit/WireParser.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Fake/FakeDisplaySystem.h"
#include "Platform/Fake/FakeListener.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

inline ConnectionParameters parametersFor(const std::string& code) { return Pairing::connectionParameters(code, false); }

// The viewer side of one connection: sends control messages, collects what the host sends.
class ScriptedViewer {
public:
    ScriptedViewer(std::shared_ptr<FakeConnection> connection, DispatchQueuePtr queue)
        : connection_(std::move(connection)), queue_(std::move(queue)) {
        connection_->start(queue_);
        receive();
    }

    void send(const ControlMessage& message) {
        auto frame = message.encodedFrame();
        ASSERT_TRUE(frame.has_value());
        connection_->send(*frame, [](const std::optional<NetError>&) {});
    }
    void sendRaw(Bytes bytes) { connection_->send(std::move(bytes), [](const std::optional<NetError>&) {}); }

    // Messages received so far, in order.
    const std::vector<ControlMessage>& received() const { return received_; }
    template <class T>
    const T* last() const {
        for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
            if (const T* p = it->get<T>()) return p;
        }
        return nullptr;
    }
    template <class T>
    size_t count() const {
        size_t n = 0;
        for (const auto& m : received_) n += m.is<T>() ? 1 : 0;
        return n;
    }
    std::vector<std::string> caseNames() const {
        std::vector<std::string> names;
        for (const auto& m : received_) names.emplace_back(m.caseName());
        return names;
    }
    bool ended() const { return ended_; }
    const std::shared_ptr<FakeConnection>& connection() const { return connection_; }

private:
    void receive() {
        connection_->receive(1, 1 << 20, [this](Bytes data, bool complete, const std::optional<NetError>& error) {
            for (const auto& frame : parser_.append(data)) {
                if (frame.kind != WireKind::control) continue;
                if (auto decoded = ControlMessage::decode(frame.payload)) received_.push_back(*decoded.message);
            }
            if (complete || error) {
                ended_ = true;
                return;
            }
            receive();
        });
    }

    std::shared_ptr<FakeConnection> connection_;
    DispatchQueuePtr queue_;
    WireParser parser_;
    std::vector<ControlMessage> received_;
    bool ended_ = false;
};

// A viewer device: its identity key and the steps of the opening.
struct ViewerDevice {
    std::string id = "VIEWER-1";
    std::string name = "Test Viewer";
    Crypto::P256PrivateKey key = *Crypto::P256PrivateKey::generate();

    Hello hello(std::optional<std::vector<std::string>> features = std::vector<std::string>{"viewerExit1"},
                std::optional<Bytes> viewerNonce = std::nullopt, std::optional<Uuid> session = std::nullopt) const {
        Hello h;
        h.deviceName = name;
        h.protocolVersion = 1;
        h.deviceID = id;
        h.features = std::move(features);
        h.viewerNonce = std::move(viewerNonce);
        h.controlSessionID = session;
        return h;
    }
    Enroll enroll() const { return Enroll{id, name, key.publicKeyRaw()}; }
    // The answer to a challenge, with the host's public key from enrollResult.
    AuthResponse respond(const Bytes& hostPublicKey, const Bytes& nonce) const {
        const auto shared = key.sharedSecret(hostPublicKey);
        return AuthResponse{DeviceAuth::response(*DeviceAuth::deriveKey(*shared), nonce)};
    }
};

class HostSessionTest : public ::testing::Test {
protected:
    static constexpr const char* code = "012345";

    void SetUp() override {
        char tmpl[] = "/tmp/orvane-host-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/credentials").c_str(), 1);
        serverQueue = loop.makeQueue("corvex.server");
        mainQueue = loop.makeQueue("main");
        viewerQueue = loop.makeQueue("viewer");
        Approval::install([this](const Approval::Request& request, std::function<void(bool)> completion) {
            approvals.push_back(request);
            pendingApproval = std::move(completion);
        });
        HostEnvironment environment;
        environment.mainQueue = mainQueue;
        environment.screen = [this] { return screen; };
        environment.selectCaptureDisplay = [this](std::optional<uint32_t> id) { selected.push_back(id); };
        environment.systemMainDisplay = [] { return std::optional<uint32_t>(1); };
        environment.virtualDisplayID = [this] { return virtualID; };
        environment.virtualModeRequested = [this] { return virtualModeRequested; };
        environment.discardPrewarmedContent = [this] { ++prewarmDiscards; };
        environment.cpuTicks = [this] { return std::optional<std::array<uint32_t, 4>>(cpuTicks); };
        environment.thermalState = [this] { return thermalState; };
        environment.processCPUSeconds = [this] { return processCPUSeconds; };
        environment.usableProcessors = [] { return 2; };
        environment.isSelectable = [](uint32_t id) { return id == 1 || id == 2; };
        environment.boolSetting = [this](const std::string& key) { return key == "lockOnDisconnect" && lockOnDisconnect; };
        environment.makeCapture = [this](const SessionCaptureSettings& settings, SessionCaptureCallbacks callbacks) {
            return makeCapture ? makeCapture(settings, std::move(callbacks)) : nullptr;
        };
        environment.lockScreen = [this] {
            ++screenLocks;
            return lockSucceeds;
        };
        // Display changes come from the simulated display system, on the main queue as in the program.
        environment.observeScreens = [this](std::function<void()> changed) -> std::shared_ptr<void> {
            return std::shared_ptr<DisplayObservation>(displays.observe(mainQueue, [this, changed](const DisplayChangeEvent&) {
                ++screenChangesDelivered;
                changed();
            }));
        };
        environment.declareUserActivity = [this](const std::string& reason) { userActivity.push_back(reason); };
        environment.beginStreamingActivity = [this](StreamingActivityForm form) -> std::shared_ptr<void> {
            activityForms.push_back(form);
            ++activitiesHeld;
            return std::shared_ptr<void>(new int(0), [this](void* token) {
                delete static_cast<int*>(token);
                --activitiesHeld;
            });
        };
        // Diagnostics events the sessions report, whether or not this build records them.
        CaseDiagnostics::setEventObserver([this](std::string_view kind, int64_t a, int64_t b) {
            diagnosticEvents.push_back({std::string(kind), a, b});
        });
        environment.fullscreenApply = [this](const VirtualDisplayRequest& request, const std::string& owner,
                                             std::function<void(bool)> completion) {
            leaseRequests.push_back({request, owner});
            completion(leaseGranted);
        };
        environment.fullscreenIsActive = [this](const std::string&) { return leaseHolds; };
        environment.fullscreenEnd = [this](const std::string& owner) { leaseEnds.push_back(owner); };
        configure(environment);
        AgentServer::Options options;
        options.queue = serverQueue;
        options.advertise = false;
        options.makeListener = [this](ConnectionParameters parameters, ListenerOptions) {
            listener = std::make_shared<FakeListener>(parameters);
            return ListenerCreation{listener, std::nullopt};
        };
        options.makeQuicListener = nullptr;  // no sockets in unit tests; QUIC tests bring a fake
        configureServer(options);
        environment_ = environment;
        options_ = options;
        server = AgentServer::create(code, [this](const HostStatus& s) { statuses.push_back(s); }, environment, options);
        server->start();
        screen.current = CaptureGeometry{1, 1920, 1080, 1920, 1080};
        screen.displays = {DisplayInfo{1, "Built-in", 1920, 1080, true, false, 1920, 1080}};
        loop.runReady();
    }

    void TearDown() override {
        // Close what the test left open so connections, captures and timers let go of each other.
        if (server && server->session()) server->session()->close(false);
        loop.advance(3);
        CaseDiagnostics::setEventObserver(nullptr);
        Approval::install(nullptr);
        std::filesystem::remove_all(root_);
    }

    // The host program quits and starts again on the same stored records (a new listener, too).
    void restartServer() {
        if (server->session()) server->session()->close(false);
        loop.advance(3);
        server.reset();
        server = AgentServer::create(code, [this](const HostStatus& s) { statuses.push_back(s); }, environment_, options_);
        server->start();
        loop.runReady();
    }

    // Lets a test fixture add to the host's environment and options before the server starts.
    virtual void configure(HostEnvironment&) {}
    virtual void configureServer(AgentServer::Options&) {}

    std::unique_ptr<ScriptedViewer> connect(const std::string& source = "192.0.2.10", const std::string& withCode = code) {
        auto client = listener->connect(Endpoint::hostPort(source, 50000 + uint16_t(++connections)), parametersFor(withCode));
        auto viewer = std::make_unique<ScriptedViewer>(client, viewerQueue);
        loop.runReady();
        return viewer;
    }

    // Pairs a new device end to end; returns the viewer after helloAck.
    std::unique_ptr<ScriptedViewer> pairAndAuthenticate(const ViewerDevice& device, Hello hello) {
        auto viewer = connect();
        viewer->send(hello);
        loop.runReady();
        viewer->send(device.enroll());
        loop.runReady();
        answerApproval(true);
        const auto* result = viewer->last<EnrollResult>();
        const auto* challenge = viewer->last<AuthChallenge>();
        if (!result || !challenge || !result->macPublicKey) {
            ADD_FAILURE() << "no enrolment result or challenge";
            return viewer;
        }
        viewer->send(device.respond(*result->macPublicKey, challenge->nonce));
        loop.runReady();
        return viewer;
    }

    void answerApproval(bool approved) {
        ASSERT_TRUE(pendingApproval);
        auto completion = std::move(pendingApproval);
        pendingApproval = nullptr;
        completion(approved);
        loop.runReady();
    }

    bool sawStatus(const std::string& key) const {
        for (const auto& s : statuses) {
            if (s.key == key) return true;
        }
        return false;
    }

    ManualLoop loop;
    DispatchQueuePtr serverQueue, mainQueue, viewerQueue;
    std::shared_ptr<FakeListener> listener;
    std::shared_ptr<AgentServer> server;
    std::vector<HostStatus> statuses;
    std::vector<Approval::Request> approvals;
    std::function<void(bool)> pendingApproval;
    ScreenSnapshot screen;
    std::optional<uint32_t> virtualID;  // our own virtual display, when the test has one
    bool virtualModeRequested = false;
    std::array<uint32_t, 4> cpuTicks{};  // user, system, idle, nice
    int thermalState = 0;
    std::optional<double> processCPUSeconds;  // the host's own processor time, of 2 usable processors
    std::vector<std::optional<uint32_t>> selected;
    bool lockOnDisconnect = false;
    bool lockSucceeds = true;
    int screenLocks = 0;
    FakeDisplaySystem displays;
    int screenChangesDelivered = 0;  // display changes handed to a session's watcher
    int prewarmDiscards = 0;         // the capture's prewarmed content listing was thrown away
    std::vector<std::string> userActivity;  // wake-ups declared, with their reasons
    std::vector<StreamingActivityForm> activityForms;  // streaming activities begun, in order
    int activitiesHeld = 0;                            // begun and not yet ended
    struct DiagnosticEvent {
        std::string kind;
        int64_t a = 0;
        int64_t b = 0;
    };
    std::vector<DiagnosticEvent> diagnosticEvents;
    // The full-screen lease as the session sees it.
    std::vector<std::pair<VirtualDisplayRequest, std::string>> leaseRequests;
    std::vector<std::string> leaseEnds;
    bool leaseGranted = true;
    bool leaseHolds = true;
    SessionCaptureFactory makeCapture;  // empty: sessions capture nothing
    int connections = 0;

private:
    std::string root_;
    HostEnvironment environment_;
    AgentServer::Options options_;
};
