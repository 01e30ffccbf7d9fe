// A real host and a real viewer over loopback TLS. The host runs in a child process with its own
// record store and credentials, so the two sides have different identities as two computers would.

#include "SettleSession.h"
#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Viewer/ViewerIdentity.h"
#include "CorvexAgent/Viewer/ViewerSession.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Fake/FakePasteboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string code = "482913";

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The test drives the host's local user through files in <root>/host: "copy" puts its text on the
// host's pasteboard, "send" names a file the host sends; "pasteboard" mirrors the host's pasteboard.
void pollHostRequests(const std::string& root, DispatchQueuePtr main, std::shared_ptr<FakePasteboard> pasteboard) {
    if (auto text = readFile(root + "/host/copy")) {
        std::filesystem::remove(root + "/host/copy");
        pasteboard->copyText(*text);
    }
    if (auto path = readFile(root + "/host/send")) {
        if (auto session = AgentSession::current()) {
            std::filesystem::remove(root + "/host/send");
            session->sendFiles({*path});
        }
    }
    main->asyncAfter(0.05, [root, main, pasteboard] { pollHostRequests(root, main, pasteboard); });
}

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
    auto pasteboard = std::make_shared<FakePasteboard>();
    pasteboard->setChangeHandler([root, pasteboard] {
        std::ofstream(root + "/host/pasteboard.tmp") << pasteboard->string().value_or("");
        std::filesystem::rename(root + "/host/pasteboard.tmp", root + "/host/pasteboard");
    });
    environment.pasteboard = pasteboard;
    environment.downloadsDirectory = [root] { return root + "/host/Downloads"; };
    main->async([root, main, pasteboard] { pollHostRequests(root, main, pasteboard); });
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

    std::shared_ptr<ViewerSession> makeSession(std::optional<std::string> hostID,
                                               const std::function<void(ConnectTarget&)>& adjust = nullptr) {
        ViewerSessionEnvironment env = loopbackViewerEnvironment(main_, defaults_.get());
        env.audioCodecIDs = {"opus", "aac-lc"};
        env.pasteboard = pasteboard_;
        env.fileIOQueue = DispatchQueue::create("orvane.viewer.fileio");
        env.downloadsDirectory = [] { return root_ + "/viewer/Downloads"; };
        ConnectTarget t;
        t.name = "Loopback host";
        t.macDeviceID = hostID;
        t.endpoint = Endpoint::hostPort("127.0.0.1", port_);
        t.code = code;
        if (adjust) adjust(t);
        auto session = ViewerSession::create(t, env);
        main_->sync([&] {
            session->onPaired = [this](const PairedMac& m) { paired_.push_back(m); };
            session->observe([this, s = session.get()] { phases_.push_back(s->phase().kind); });
        });
        return session;
    }

    ViewerPhase settle(const std::shared_ptr<ViewerSession>& session) { return settleSession(main_, session); }

    // A session that connected, retried while the host is still closing an earlier test's session
    // (it answers "busy" until that close has finished).
    std::shared_ptr<ViewerSession> connectedSession(std::optional<std::string> hostID, ViewerPhase* last,
                                                    const std::function<void(ConnectTarget&)>& adjust = nullptr) {
        for (int attempt = 0; attempt < 25; ++attempt) {
            auto session = makeSession(hostID, adjust);
            session->connect();
            *last = settle(session);
            if (last->kind == ViewerPhase::connected) return session;
            if (last->text.find("Another device") == std::string::npos) return session;
            session->disconnect(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return nullptr;
    }

    // The paired records the sessions published: each is on the main queue ahead of the phase change
    // that ends its opening, so a session seen connected has published its record.
    std::vector<PairedMac> publishedPaired() {
        std::vector<PairedMac> paired;
        main_->sync([&] { paired = paired_; });
        return paired;
    }

    static inline std::string root_;
    static inline pid_t host_ = -1;
    static inline uint16_t port_ = 0;
    std::unique_ptr<UserDefaults> defaults_;
    DispatchQueuePtr main_;
    std::vector<PairedMac> paired_;
    std::vector<ViewerPhase::Kind> phases_;
    std::shared_ptr<FakePasteboard> pasteboard_ = std::make_shared<FakePasteboard>();  // viewer.main only
};

// Polls `ready` every 20 ms for up to 15 s of real time.
bool eventually(const std::function<bool()>& ready) {
    for (int i = 0; i < 750; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

}  // namespace

TEST_F(ViewerHostLoopback, PairsWithTheCodeThenAuthenticatesWithStoredKeys) {
    ViewerPhase phase;
    auto first = connectedSession(std::nullopt, &phase);
    ASSERT_TRUE(first);
    ASSERT_EQ(phase.kind, ViewerPhase::connected) << phase.text;
    const std::vector<PairedMac> paired = publishedPaired();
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

// Once the host took the paired key, the code the viewer still holds no longer matters: a code the
// host does not show (it was changed since) gets the viewer in, over real TLS at both ends.
TEST_F(ViewerHostLoopback, OncePairedTheViewerComesInWhateverCodeItStillHolds) {
    ViewerPhase phase;
    auto first = connectedSession(std::nullopt, &phase);
    ASSERT_TRUE(first);
    ASSERT_EQ(phase.kind, ViewerPhase::connected) << phase.text;
    const std::vector<PairedMac> paired = publishedPaired();
    ASSERT_FALSE(paired.empty());
    EXPECT_TRUE(paired.back().pairedKey);
    first->disconnect(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto later = connectedSession(paired.back().id, &phase, [](ConnectTarget& t) {
        t.code = "000000";
        t.pairedKey = true;
    });
    ASSERT_TRUE(later);
    EXPECT_EQ(phase.kind, ViewerPhase::connected) << phase.text;
    later->disconnect(true);
}

TEST_F(ViewerHostLoopback, AWrongCodeEndsWithTheTlsTextAndIsNotRetried) {
    ViewerSessionEnvironment env;
    env.netQueue = DispatchQueue::create("orvane.viewer.net");
    env.mainQueue = main_;
    env.decodeQueue = DispatchQueue::create("orvane.viewer.decode");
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

TEST_F(ViewerHostLoopback, ClipboardAndFilesCrossInBothDirections) {
    ViewerPhase phase;
    auto session = connectedSession(std::nullopt, &phase);
    ASSERT_TRUE(session);
    ASSERT_EQ(phase.kind, ViewerPhase::connected) << phase.text;

    // Viewer to host: a file of several chunks lands complete in the host's Downloads.
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 % 256);
    std::ofstream(root_ + "/viewer-out.bin", std::ios::binary) << content;
    session->sendFiles({root_ + "/viewer-out.bin"});
    ASSERT_TRUE(eventually([&] { return readFile(root_ + "/host/Downloads/viewer-out.bin") == content; }));

    // Host to viewer: the host's file lands in the viewer's Downloads.
    std::ofstream(root_ + "/host-out.txt") << "from the host";
    std::ofstream(root_ + "/host/send") << root_ + "/host-out.txt";
    ASSERT_TRUE(eventually([&] { return readFile(root_ + "/viewer/Downloads/host-out.txt") == "from the host"; }));

    // Viewer to host clipboard, on request.
    main_->sync([&] { pasteboard_->copyText("viewer text ✓"); });
    main_->sync([&] { session->sendClipboardToRemote(); });
    EXPECT_TRUE(eventually([&] { return readFile(root_ + "/host/pasteboard") == "viewer text ✓"; }));

    // Host to viewer clipboard: a copy on the host reaches the viewer's pasteboard by itself.
    std::ofstream(root_ + "/host/copy") << "host text";
    EXPECT_TRUE(eventually([&] {
        std::optional<std::string> text;
        main_->sync([&] { text = pasteboard_->string(); });
        return text == "host text";
    }));
    session->disconnect(true);
}
