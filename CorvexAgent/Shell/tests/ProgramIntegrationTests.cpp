// The real program on the test X server: it starts with no status area, listens on loopback, hands a
// second start over to itself, and quits cleanly on SIGTERM. Runs in private XDG folders so it touches no user's settings.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint16_t kHostPort = 52525;

// connect() to loopback, or bind() on every interface: whether it succeeds.
enum class Probe { connect, bind };
bool probe(uint16_t port, Probe how) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(how == Probe::connect ? INADDR_LOOPBACK : INADDR_ANY);
    const auto* a = reinterpret_cast<sockaddr*>(&address);
    const bool ok = (how == Probe::connect ? ::connect(fd, a, sizeof address) : ::bind(fd, a, sizeof address)) == 0;
    ::close(fd);
    return ok;
}
bool connects(uint16_t port) { return probe(port, Probe::connect); }
bool portFree(uint16_t port) { return probe(port, Probe::bind); }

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
    if (!portFree(kHostPort)) GTEST_SKIP() << "port " << kHostPort << " is taken by another program";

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
