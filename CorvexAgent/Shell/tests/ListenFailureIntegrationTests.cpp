// A host whose port another program holds: the real listener on port 52525 in a network namespace
// of the test's own, with the port taken by a socket of the test. The panel says this computer cannot
// accept connections and why, the log has an error line, and once the port is free the host listens
// when asked.

#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/PanelState.h"
#include "CorvexAgent/Shell/tests/LoopbackNamespace.h"
#include "Platform/Core/UserDefaults.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint16_t kPort = 52525;

// Another program's listener on the port, on every interface.
int holdPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = ipv4Address(INADDR_ANY, kPort);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        return -1;
    }
    return fd;
}

// What the server reported, moved to the test's thread the way the shell moves it to the main queue.
struct Reports {
    std::mutex lock;
    std::vector<HostStatus> lines;
    bool has(const std::string& key) {
        std::lock_guard<std::mutex> guard(lock);
        return !lines.empty() && lines.back().key == key;
    }
    void publishLast(PanelState& panel) {
        std::lock_guard<std::mutex> guard(lock);
        if (!lines.empty()) panel.setCurrentStatus(lines.back());
    }
};

// Runs in a fresh process (the namespace is the whole process's); returns what went wrong, if anything.
std::string portTakenThenFreed() {
    const OwnNetworkNamespace network;
    if (!network.entered()) return "no private network namespace (needs root)";
    const int held = holdPort();
    if (held < 0) return "the test could not hold the port";
    char folder[] = "/tmp/orvane-listen-XXXXXX";
    const std::string root = ::mkdtemp(folder);
    UserDefaults defaults(root + "/defaults.json");
    defaults.setString("app.languageOverride", "en");
    L10n::setSources({&defaults, [](const std::string&) { return std::optional<std::string>(); }});

    // The log goes to a file while the server starts.
    char logPath[] = "/tmp/orvane-listen-log-XXXXXX";
    const int logFd = ::mkstemp(logPath);
    const int savedStderr = ::dup(2);
    ::dup2(logFd, 2);
    Reports reports;
    AgentServer::Options options;
    options.advertise = false;
    HostEnvironment environment;
    environment.mainQueue = DispatchQueue::create("test.main");
    auto server = AgentServer::create("123456", [&](const HostStatus& s) {
        std::lock_guard<std::mutex> guard(reports.lock);
        reports.lines.push_back(s);
    }, environment, options);
    server->start();
    server->queue()->sync([] {});
    ::dup2(savedStderr, 2);
    ::close(logFd);
    std::ifstream logFile(logPath);
    std::stringstream log;
    log << logFile.rdbuf();
    ::unlink(logPath);

    std::string problems;
    PanelState panel;
    reports.publishLast(panel);
    if (panel.acceptsConnections()) problems += "the panel says the host accepts connections; ";
    if (panel.status() != "Port 52525 is used by another program")
        problems += "the panel's status is \"" + panel.status() + "\"; ";
    if (log.str().find("error app.orvane.agent[AgentServer] this computer cannot accept connections on port 52525") ==
        std::string::npos)
        problems += "no error line in the log: \"" + log.str() + "\"; ";
    if (log.str().find("listening for viewers") != std::string::npos) problems += "the log says it listens; ";

    // The other program lets go; the user asks the host to try again.
    ::close(held);
    server->retryListening();
    // The listener reports itself ready from the server queue, a moment later.
    for (int i = 0; i < 100 && !reports.has("等待连接…"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reports.publishLast(panel);
    if (!panel.acceptsConnections() || panel.status() != "Waiting for connection…")
        problems += "after the port was freed the status is \"" + panel.status() + "\"; ";
    if (!connects(kPort)) problems += "nothing listens on the port after it was freed; ";
    L10n::setSources({});
    std::filesystem::remove_all(root);
    return problems;
}

}  // namespace

TEST(ListenFailureDeathTest, APortTakenByAnotherProgramIsSaidPlainlyAndFreeingItLetsTheHostListen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string problems = portTakenThenFreed();
            std::fprintf(stderr, "%s\n", problems.c_str());
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
