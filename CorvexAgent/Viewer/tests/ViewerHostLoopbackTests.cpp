// A real host and a real viewer over loopback TLS. The host runs in a child process with its own
// record store and credentials, so the two sides have different identities as two computers would.

#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Viewer/ViewerIdentity.h"
#include "CorvexAgent/Viewer/ViewerSession.h"
#include "Platform/Core/UserDefaults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string code = "482913";

[[noreturn]] void runHost(const std::string& root, int portPipe) {
    ::setenv("XDG_DATA_HOME", (root + "/host").c_str(), 1);
    ::setenv("ORVANE_CREDENTIALS_DIR", (root + "/host/credentials").c_str(), 1);
    auto main = DispatchQueue::create("main");
    MainQueue::install(main);
    Approval::install([](const Approval::Request&, std::function<void(bool)> completion) { completion(true); });
    HostEnvironment environment;
    environment.mainQueue = main;
    environment.screen = [] {
        ScreenSnapshot s;
        s.current = CaptureGeometry{1, 1920, 1080, 1920, 1080};
        s.displays = {DisplayInfo{1, "Screen", 1920, 1080, true, false, 1920, 1080}};
        return s;
    };
    environment.selectCaptureDisplay = [](std::optional<uint32_t>) {};
    environment.systemMainDisplay = [] { return std::optional<uint32_t>(1); };
    environment.isSelectable = [](uint32_t) { return true; };
    environment.boolSetting = [](const std::string&) { return false; };
    environment.lockScreen = [] { return true; };
    AgentServer::Options options;
    options.port = 0;
    options.bindAddress = "127.0.0.1";
    options.advertise = false;
    auto server = AgentServer::create(code, [](const HostStatus&) {}, environment, options);
    server->start();
    uint16_t port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        server->queue()->sync([&] { port = server->port().value_or(0); });
        if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::write(portPipe, &port, sizeof port) != sizeof port) ::_exit(2);
    for (;;) ::pause();
}

// One host for the whole suite, forked before this process starts any worker thread (a child of a
// threaded process would inherit a thread pool without its threads).
class ViewerHostLoopback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/orvane-loopback-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        host_ = ::fork();
        ASSERT_GE(host_, 0);
        if (host_ == 0) {
            ::close(fds[0]);
            runHost(root_, fds[1]);
        }
        ::close(fds[1]);
        ASSERT_EQ(::read(fds[0], &port_, sizeof port_), ssize_t(sizeof port_));
        ::close(fds[0]);
        ::setenv("XDG_DATA_HOME", (root_ + "/viewer").c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/viewer/credentials").c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (host_ > 0) {
            ::kill(host_, SIGKILL);
            ::waitpid(host_, nullptr, 0);
        }
        std::filesystem::remove_all(root_);
    }
    void SetUp() override {
        ASSERT_NE(port_, 0);
        defaults_ = std::make_unique<UserDefaults>(root_ + "/viewer-defaults.json");
        main_ = DispatchQueue::create("viewer.main");
    }

    std::shared_ptr<ViewerSession> makeSession(std::optional<std::string> hostID) {
        ViewerSessionEnvironment env;
        env.netQueue = DispatchQueue::create("orvane.viewer.net");
        env.mainQueue = main_;
        env.defaults = defaults_.get();
        env.makeConnection = [](const Endpoint& e, const ConnectionParameters& p) { return Connection::create(e, p); };
        env.videoDecoders = ViewerVideoPipeline::hevcDecoders();
        env.hardwareDecodes444 = [] { return false; };
        env.audioCodecIDs = {"opus", "aac-lc"};
        ConnectTarget t;
        t.name = "Loopback host";
        t.macDeviceID = hostID;
        t.endpoint = Endpoint::hostPort("127.0.0.1", port_);
        t.code = code;
        auto session = ViewerSession::create(t, env);
        main_->sync([&] {
            session->onPaired = [this](const PairedMac& m) { paired_.push_back(m); };
            session->observe([this, s = session.get()] { phases_.push_back(s->phase().kind); });
        });
        return session;
    }

    // Waits (up to 15 s of real time) until the session is connected or has ended.
    ViewerPhase settle(const std::shared_ptr<ViewerSession>& session) {
        ViewerPhase phase;
        for (int i = 0; i < 1500; ++i) {
            main_->sync([&] { phase = session->phase(); });
            if (phase.kind == ViewerPhase::connected || phase.kind == ViewerPhase::failed) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return phase;
    }

    static inline std::string root_;
    static inline pid_t host_ = -1;
    static inline uint16_t port_ = 0;
    std::unique_ptr<UserDefaults> defaults_;
    DispatchQueuePtr main_;
    std::vector<PairedMac> paired_;
    std::vector<ViewerPhase::Kind> phases_;
};

}  // namespace

TEST_F(ViewerHostLoopback, PairsWithTheCodeThenAuthenticatesWithStoredKeys) {
    auto first = makeSession(std::nullopt);
    first->connect();
    const ViewerPhase phase = settle(first);
    ASSERT_EQ(phase.kind, ViewerPhase::connected) << phase.text;
    std::vector<PairedMac> paired;
    main_->sync([&] { paired = paired_; });
    ASSERT_EQ(paired.size(), 1u);
    const std::string hostID = paired[0].id;
    EXPECT_EQ(paired[0].host, "127.0.0.1");
    EXPECT_TRUE(AgentKeychain::get(ViewerIdentity::peerKeyRecord(hostID)));
    EXPECT_TRUE(AgentKeychain::get(ViewerIdentity::hostProofRecord(hostID)));  // the host proved itself
    main_->sync([&] {
        EXPECT_NE(std::find(phases_.begin(), phases_.end(), ViewerPhase::pairing), phases_.end());
        phases_.clear();
    });
    first->disconnect(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto second = makeSession(hostID);
    second->connect();
    const ViewerPhase again = settle(second);
    ASSERT_EQ(again.kind, ViewerPhase::connected) << again.text;
    main_->sync([&] {
        // No pairing the second time: the stored keys answer the challenge.
        EXPECT_EQ(std::find(phases_.begin(), phases_.end(), ViewerPhase::pairing), phases_.end());
    });
    second->disconnect(true);
}

TEST_F(ViewerHostLoopback, AWrongCodeEndsWithTheTlsTextAndIsNotRetried) {
    ViewerSessionEnvironment env;
    env.netQueue = DispatchQueue::create("orvane.viewer.net");
    env.mainQueue = main_;
    env.defaults = defaults_.get();
    int dials = 0;
    env.makeConnection = [&dials](const Endpoint& e, const ConnectionParameters& p) {
        ++dials;
        return Connection::create(e, p);
    };
    ConnectTarget t;
    t.name = "Loopback host";
    t.endpoint = Endpoint::hostPort("127.0.0.1", port_);
    t.code = "000000";
    auto session = ViewerSession::create(t, env);
    session->connect();
    const ViewerPhase phase = settle(session);
    EXPECT_EQ(phase.kind, ViewerPhase::failed);
    EXPECT_EQ(phase.text, ViewerSession::describe(NetError::tls(TlsAlert::badRecordMac)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    env.netQueue->sync([] {});
    EXPECT_EQ(dials, 1);
}
