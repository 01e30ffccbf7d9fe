// The real program on the test X server: it starts with no status area, listens on loopback, hands a
// second start over to itself, and quits cleanly on SIGTERM. Runs in private XDG folders so it touches
// no user's settings, and in a network namespace of its own so another program holding the port on
// this machine (another copy of it, say) changes nothing.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint16_t kHostPort = 52525;

// Moves the calling thread (and the processes it starts) into a new network namespace with only
// loopback, up; back to the one it came from when destroyed. The namespace goes with its last process.
class OwnNetworkNamespace {
public:
    OwnNetworkNamespace() {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        ifreq request{};
        std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
        if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
            request.ifr_flags |= IFF_UP;
            entered_ = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        }
        ::close(fd);
    }
    ~OwnNetworkNamespace() {
        if (original_ < 0) return;
        ::setns(original_, CLONE_NEWNET);
        ::close(original_);
    }
    OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
    OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

    bool entered() const { return entered_; }

private:
    int original_ = -1;
    bool entered_ = false;
};

// Whether a TCP connection to the port on loopback is accepted.
bool connects(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::optional<int> waitForExit(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

}  // namespace

TEST(Program, ListensOnLoopbackAndQuitsOnSigterm) {
    const char* display = std::getenv("ORVANE_TEST_DISPLAY");
    ASSERT_TRUE(display) << "ORVANE_TEST_DISPLAY is not set: run through scripts/test (it starts Xvfb)";
    const OwnNetworkNamespace network;
    ASSERT_TRUE(network.entered()) << "cannot make a network namespace with loopback up (needs root)";
    ASSERT_FALSE(connects(kHostPort)) << "the new namespace is not empty";

    char tmpl[] = "/tmp/orvane-program-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    for (const char* folder : {"config", "data", "runtime"}) std::filesystem::create_directories(root + "/" + folder);
    std::filesystem::permissions(root + "/runtime", std::filesystem::perms::owner_all);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("DISPLAY", display, 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("ORVANE_CREDENTIALS_DIR");
        // No session bus: Qt finds no status area and the program must carry on without one.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::execl(ORVANE_AGENT_PATH, ORVANE_AGENT_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }

    bool listening = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!listening && std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the program ended early, status " << status;
        listening = connects(kHostPort);
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(listening) << "nothing listens on 127.0.0.1:" << kHostPort;

    // A second start of the same user only brings the running program forward.
    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        ::setenv("DISPLAY", display, 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
        ::execl(ORVANE_AGENT_PATH, ORVANE_AGENT_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto secondStatus = waitForExit(second, std::chrono::seconds(20));
    ASSERT_TRUE(secondStatus);
    EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0);
    EXPECT_TRUE(connects(kHostPort)) << "the running program still listens";

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto status = waitForExit(pid, std::chrono::seconds(15));
    if (!status) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(status) << "the program did not quit within 15 s of SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_FALSE(connects(kHostPort));
    for (const auto& entry : std::filesystem::directory_iterator(root + "/runtime"))
        EXPECT_NE(entry.path().extension(), ".sock") << "left behind: " << entry.path();

    // The pairing code it made is kept for the next start, in the credential store and nowhere else.
    const std::string codeFile = root + "/data/orvane/credentials/corvex.pairingCode";
    std::ifstream codeStream(codeFile);
    std::string code;
    std::getline(codeStream, code);
    EXPECT_EQ(code.size(), 6u) << codeFile;
    EXPECT_EQ(std::filesystem::status(codeFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ifstream defaults(root + "/config/orvane/defaults.json");
    std::stringstream text;
    text << defaults.rdbuf();
    EXPECT_EQ(text.str().find("corvex.pairingCode"), std::string::npos) << text.str();
    std::filesystem::remove_all(root);
}
