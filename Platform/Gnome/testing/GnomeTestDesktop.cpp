#include "Platform/Gnome/testing/GnomeTestDesktop.h"

#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <optional>
#include <sstream>
#include <vector>

extern char** environ;

namespace GnomeTestDesktop {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// This process's environment with the test desktop's Wayland, runtime folder and bus in place of any
// of the machine's own.
std::vector<std::string> clientEnvironment() {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("DISPLAY=", 0) == 0 || variable.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            variable.rfind("XDG_RUNTIME_DIR=", 0) == 0 || variable.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
            variable.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
            continue;
        }
        variables.push_back(variable);
    }
    variables.push_back("QT_QPA_PLATFORM=wayland");
    variables.push_back("WAYLAND_DISPLAY=" + environment("ORVANE_TEST_WAYLAND_DISPLAY"));
    variables.push_back("XDG_RUNTIME_DIR=" + environment("ORVANE_TEST_GNOME_RUNTIME"));
    variables.push_back("DBUS_SESSION_BUS_ADDRESS=" + environment("ORVANE_TEST_GNOME_BUS"));
    return variables;
}

// The strings as the null-ended list of pointers that exec takes (they must outlive it).
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (auto& string : strings) list.push_back(string.data());
    list.push_back(nullptr);
    return list;
}

// Starts `argv` on the test desktop with stdout on `out` (-1: /dev/null); its pid or -1.
pid_t spawn(std::vector<std::string> argv, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> variables = clientEnvironment();
    std::vector<char*> envp = pointers(variables);
    std::vector<char*> args = pointers(argv);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

}  // namespace

PipedChild spawnPiped(std::vector<std::string> argv, bool onDesktop, bool ownGroup) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return {};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> variables = onDesktop ? clientEnvironment() : std::vector<std::string>{};
    std::vector<char*> envp = pointers(variables);
    std::vector<char*> args = pointers(argv);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    PipedChild child;
    const int spawned =
        posix_spawn(&child.pid, args[0], &actions, &attributes, args.data(), onDesktop ? envp.data() : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return {};
    }
    child.toChild = in[1];
    child.fromChild = out[0];
    return child;
}

bool readLine(int source, std::string& pending, std::string* line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            *line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{source, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[256];
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got <= 0) return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
}

std::optional<std::string> runOnDesktop(const std::vector<std::string>& argv, int timeoutMs) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = spawn(argv, out[1]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    bool finished = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
            finished = got == 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(out[0]);
    if (!finished) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv) : pid_(spawn(argv, -1)) {}

BackgroundProgram::~BackgroundProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

GnomeDesktop desktop(std::string* why) {
    const std::string bus = environment("ORVANE_TEST_GNOME_BUS");
    const std::string runtime = environment("ORVANE_TEST_GNOME_RUNTIME");
    if (bus.empty() || runtime.empty()) {
        if (why) *why = "the headless GNOME desktop is not running: run these tests through scripts/test (and see its "
                        "\"service gnome did not start\" message)";
        return {};
    }
    return GnomeDesktop::at(bus, runtime);
}

ColourClient::~ColourClient() {
    if (toClient_ >= 0) ::close(toClient_);
    if (fromClient_ >= 0) ::close(fromClient_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);  // a held client ends too
        ::waitpid(pid_, nullptr, 0);
    }
}

void ColourClient::hold(bool held) {
    if (pid_ > 0) ::kill(pid_, held ? SIGSTOP : SIGCONT);
}

bool ColourClient::start(std::string* error) {
    const std::string program = ORVANE_WAYLAND_TEST_CLIENT;
    const PipedChild child = spawnPiped({program}, true);
    if (child.pid < 0) {
        *error = "could not start " + program;
        return false;
    }
    pid_ = child.pid;
    toClient_ = child.toChild;
    fromClient_ = child.fromChild;
    std::string line;
    while (readLine(&line, 20000)) {
        if (line == "ready") return true;
    }
    *error = "the Wayland test client did not show its window";
    return false;
}

bool ColourClient::send(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(toClient_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool ColourClient::paint(const std::string& colour, std::string* error) {
    if (!send(colour)) {
        *error = "the Wayland test client is gone";
        return false;
    }
    std::string reply;
    while (readLine(&reply, 10000)) {
        if (reply == "painted " + colour) return true;
    }
    *error = "the Wayland test client did not paint " + colour;
    return false;
}

std::string ColourClient::awaitLine(const std::string& prefix, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readLine(&line, static_cast<int>(left.count()))) return {};
        if (line.rfind(prefix, 0) == 0) return line;
    }
}

std::string ColourClient::typed(size_t count, int timeoutMs) {
    std::string text;
    for (size_t i = 0; i < count;) {
        const std::string line = awaitLine("key ", timeoutMs);
        if (line.empty()) break;
        std::istringstream fields(line.substr(4));
        std::string code, hex;
        fields >> code >> hex;
        if (hex.empty()) continue;
        for (size_t at = 0; at + 1 < hex.size(); at += 2) text.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
        ++i;
    }
    return text;
}

bool ColourClient::readLine(std::string* line, int timeoutMs) { return GnomeTestDesktop::readLine(fromClient_, pending_, line, timeoutMs); }

}  // namespace GnomeTestDesktop
