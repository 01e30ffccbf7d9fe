// The real program on the test X server: it starts with no status area, listens on loopback, hands a
// second start over to itself, and quits cleanly on SIGTERM; and on an X server of its own, it shows
// its icon in a tray that starts after it. Runs in private XDG folders so it touches no user's settings,
// and in a network namespace of its own so another program holding the port on this machine (another
// copy of it, say) changes nothing.

#include "CorvexAgent/Shell/tests/LoopbackNamespace.h"
#include "Platform/X11/testing/XScreenProbe.h"
#include "Platform/X11/tests/XTestSupport.h"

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
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t kHostPort = 52525;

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

// The window of process `client` that sits inside window `tray` (its icon, docked there), if any.
std::optional<std::string> dockedWindowOf(const std::string& display, const std::string& tray, pid_t client) {
    const auto ids = windowIds(run("xwininfo -display " + display + " -tree -id " + tray));
    for (size_t i = 1; i < ids.size(); ++i)
        if (windowPid(display, ids[i]) == client) return ids[i];
    return std::nullopt;
}

// Where window `id` is on the screen, as the server has it.
std::optional<DisplayRect> screenRectOf(const std::string& display, const std::string& id) {
    const std::string info = run("xwininfo -display " + display + " -id " + id);
    auto field = [&](const std::string& name) -> std::optional<int> {
        const auto at = info.find(name + ":");
        if (at == std::string::npos) return std::nullopt;
        return std::atoi(info.c_str() + at + name.size() + 1);
    };
    const auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
    const auto width = field("Width"), height = field("Height");
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    return DisplayRect{*x, *y, *width, *height};
}

// The program's icon is a tile in the brand's red (#DB2620 to #FF6B4D) with a white arrow.
bool isBrandRed(uint32_t rgb) {
    const int r = int(rgb >> 16 & 0xFF), g = int(rgb >> 8 & 0xFF), b = int(rgb & 0xFF);
    return r >= 0xC0 && g <= 0x90 && b <= 0x70;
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

// The processes a test started, stopped in the reverse order whatever way the test ends.
struct StartedProcesses {
    std::vector<pid_t> pids;
    ~StartedProcesses() {
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) stop(*it);
    }
};

struct ScratchFolder {
    std::string path;
    ~ScratchFolder() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
};

}  // namespace

// Started at login before the panel, the program has no status area at first: its window stays the
// way in, and its icon shows in the tray as soon as a tray starts (here trayer, 3 s after the program,
// on an X server of the test's own).
TEST(Program, ShowsItsIconInATrayThatStartsAfterIt) {
    char tmpl[] = "/tmp/orvane-tray-XXXXXX";
    const ScratchFolder root{::mkdtemp(tmpl)};
    for (const char* folder : {"config", "data", "runtime"}) std::filesystem::create_directories(root.path + "/" + folder);
    std::filesystem::permissions(root.path + "/runtime", std::filesystem::perms::owner_all);

    XTestSupport::PrivateXvfb xserver("1280x800x24");
    const std::string display = xserver.address();
    ASSERT_FALSE(display.empty()) << "no Xvfb of the test's own";
    StartedProcesses started;

    const auto agentStarted = std::chrono::steady_clock::now();
    const pid_t agent = spawn({ORVANE_AGENT_PATH},
                              {{"DISPLAY", display},
                               {"XDG_CONFIG_HOME", root.path + "/config"},
                               {"XDG_DATA_HOME", root.path + "/data"},
                               {"XDG_RUNTIME_DIR", root.path + "/runtime"},
                               {"QT_QPA_PLATFORM", "xcb"},
                               {"ORVANE_CREDENTIALS_DIR", ""},
                               // A session bus nobody serves (and none started for the program): the
                               // tray can only be the X one.
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root.path + "/no-bus"}},
                              root.path + "/agent.log", true);
    ASSERT_GT(agent, 0);
    started.pids.push_back(agent);
    const std::string agentLog = root.path + "/agent.log";
    auto saidNoStatusArea = [&] { return fileText(agentLog).find("no status area yet") != std::string::npos; };
    while (!saidNoStatusArea() && std::chrono::steady_clock::now() - agentStarted < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(saidNoStatusArea()) << fileText(agentLog);
    EXPECT_TRUE(topLevelOf(display, agent)) << "the main window is the way in while there is no tray";
    std::this_thread::sleep_until(agentStarted + std::chrono::seconds(3));

    const auto trayStarted = std::chrono::steady_clock::now();
    const pid_t tray = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
                             {{"DISPLAY", display}}, root.path + "/trayer.log", false);
    ASSERT_GT(tray, 0);
    started.pids.push_back(tray);
    auto probe = XScreenProbe::create(display);
    ASSERT_TRUE(probe);
    // The icon counts as shown once the screen shows it inside trayer's window: mostly the brand's red.
    std::optional<std::string> trayWindow;
    std::optional<DisplayRect> iconRect;
    size_t redPixels = 0;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() - trayStarted < std::chrono::seconds(2)) {
        if (!trayWindow) trayWindow = topLevelOf(display, tray);
        const auto icon = trayWindow ? dockedWindowOf(display, *trayWindow, agent) : std::nullopt;
        iconRect = icon ? screenRectOf(display, *icon) : std::nullopt;
        if (iconRect) {
            const std::vector<uint32_t> pixels = probe->read(*iconRect);
            redPixels = size_t(std::count_if(pixels.begin(), pixels.end(), isBrandRed));
            shown = redPixels * 3 >= pixels.size();
        }
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - trayStarted);
    std::printf("the icon showed in the tray %lld ms after the tray started\n", static_cast<long long>(took.count()));
    ASSERT_TRUE(trayWindow) << "trayer showed no window: " << fileText(root.path + "/trayer.log");
    ASSERT_TRUE(iconRect) << "no window of the program in the tray within 2 s\n" << fileText(agentLog);
    EXPECT_TRUE(shown) << "the docked window at " << iconRect->x << "," << iconRect->y << " " << iconRect->width << "x"
                       << iconRect->height << " shows " << redPixels << " red pixels";
    EXPECT_NE(fileText(agentLog).find("a status area appeared"), std::string::npos) << fileText(agentLog);
}
