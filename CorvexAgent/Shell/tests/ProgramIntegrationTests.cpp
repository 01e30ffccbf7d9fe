// The real program on the test X server: it starts with no status area, listens on loopback, hands a
// second start over to itself, and quits cleanly on SIGTERM; and on an X server of its own, it docks
// its icon in a tray that starts after it. Runs in private XDG folders so it touches no user's settings,
// and in a network namespace of its own so another program holding the port on this machine (another
// copy of it, say) changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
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
#include <vector>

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

namespace {

// Output of a shell command (bounded by `timeout`), or empty.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(("timeout 10 " + command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The window ids xwininfo lists (the first is the window asked about).
std::vector<std::string> windowIds(const std::string& listing) {
    std::vector<std::string> ids;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const auto at = line.find("0x");
        if (at == std::string::npos) continue;
        const auto end = line.find_first_not_of("0123456789abcdefx", at);
        ids.push_back(line.substr(at, end - at));
    }
    return ids;
}

pid_t windowPid(const std::string& display, const std::string& id) {
    const std::string out = run("xprop -display " + display + " -id " + id + " _NET_WM_PID");
    const auto at = out.find("= ");
    return at == std::string::npos ? -1 : pid_t(std::atoi(out.c_str() + at + 2));
}

// The shown top-level window of process `owner`, if it has one.
std::optional<std::string> topLevelOf(const std::string& display, pid_t owner) {
    for (const std::string& id : windowIds(run("xwininfo -display " + display + " -root -children"))) {
        if (windowPid(display, id) != owner) continue;
        if (run("xwininfo -display " + display + " -id " + id).find("IsViewable") != std::string::npos) return id;
    }
    return std::nullopt;
}

// Whether a window of process `client` sits inside window `tray` (an icon docked in it).
bool docksWindowOf(const std::string& display, const std::string& tray, pid_t client) {
    const auto ids = windowIds(run("xwininfo -display " + display + " -tree -id " + tray));
    return std::any_of(ids.begin() + std::min<size_t>(1, ids.size()), ids.end(),
                       [&](const std::string& id) { return windowPid(display, id) == client; });
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
            const std::string& logPath, bool ownNetwork) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // A network of its own keeps the program's port 52525 apart from everything else on the machine.
    if (ownNetwork && ::unshare(CLONE_NEWNET) != 0) ::_exit(126);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) ::dup2(log, 1), ::dup2(log, 2);
    for (const auto& [name, value] : environment) {
        if (value.empty()) ::unsetenv(name.c_str());
        else ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!waitForExit(pid, std::chrono::seconds(15))) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Started at login before the panel, the program has no status area at first: its window stays the
// way in, and its icon is docked in the tray as soon as a tray starts (here trayer, 3 s later, on an X
// server of the test's own).
TEST(Program, DocksItsIconInATrayThatStartsAfterIt) {
    char tmpl[] = "/tmp/orvane-tray-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    for (const char* folder : {"config", "data", "runtime"}) std::filesystem::create_directories(root + "/" + folder);
    std::filesystem::permissions(root + "/runtime", std::filesystem::perms::owner_all);

    const std::string display = ":173";
    const pid_t xserver = spawn({"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, {},
                                root + "/xvfb.log", false);
    const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(std::filesystem::exists(socket)) << "Xvfb did not start on " << display << ": " << fileText(root + "/xvfb.log");

    const pid_t agent = spawn({ORVANE_AGENT_PATH},
                              {{"DISPLAY", display},
                               {"XDG_CONFIG_HOME", root + "/config"},
                               {"XDG_DATA_HOME", root + "/data"},
                               {"XDG_RUNTIME_DIR", root + "/runtime"},
                               {"QT_QPA_PLATFORM", "xcb"},
                               {"ORVANE_CREDENTIALS_DIR", ""},
                               // No session bus: the tray can only be the X one.
                               {"DBUS_SESSION_BUS_ADDRESS", ""}},
                              root + "/agent.log", true);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_NE(fileText(root + "/agent.log").find("no status area yet"), std::string::npos) << fileText(root + "/agent.log");
    EXPECT_TRUE(topLevelOf(display, agent)) << "the main window is the way in while there is no tray";

    const pid_t tray = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
                             {{"DISPLAY", display}}, root + "/trayer.log", false);
    std::optional<std::string> trayWindow;
    for (int i = 0; i < 100 && !trayWindow; ++i) {
        trayWindow = topLevelOf(display, tray);
        if (!trayWindow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(trayWindow) << "trayer showed no window: " << fileText(root + "/trayer.log");
    const auto trayShown = std::chrono::steady_clock::now();
    bool docked = false;
    while (!docked && std::chrono::steady_clock::now() - trayShown < std::chrono::seconds(10)) {
        docked = docksWindowOf(display, *trayWindow, agent);
        if (!docked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(docked) << "no window of the program in trayer's within 10 s\n" << fileText(root + "/agent.log");
    EXPECT_NE(fileText(root + "/agent.log").find("a status area appeared"), std::string::npos);

    stop(tray);
    stop(agent);
    stop(xserver);
    std::filesystem::remove_all(root);
}
