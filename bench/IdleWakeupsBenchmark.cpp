// How often the program wakes while it has nothing to do: the real CorvexAgent starts on an X server
// (it opens its main window, as at every launch without a status area), the window is closed the
// way a user closes it, and with every window hidden and no session the context switches of all its
// threads are counted over a span (60 s unless told). Prints the wake-ups per second of the whole
// process and of its busiest threads. A tray program that runs all day should stay under one a second.
//
// Run with DISPLAY (or ORVANE_TEST_DISPLAY) pointing at an X server, e.g. the test Xvfb. The program
// runs in private XDG folders, so it touches no user's settings. Discovery waits on the system bus for
// the Avahi daemon, as on any desktop; where the machine has no system bus (a bare container), a
// private bus stands in for it, since without any bus discovery retries every few seconds.
// Arguments: [seconds (60)] [path of the program to measure (this build's CorvexAgent)].

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

struct ThreadCount {
    std::string name;
    long long switches = 0;
};

// Voluntary and involuntary context switches of every thread of `pid`, by thread id.
std::map<int, ThreadCount> contextSwitches(pid_t pid) {
    std::map<int, ThreadCount> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        ThreadCount count;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) count.name = line.substr(line.find_first_not_of(" \t", 5));
            for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
                if (line.rfind(key, 0) == 0) count.switches += std::atoll(line.c_str() + std::strlen(key));
        }
        out[std::atoi(entry.path().filename().c_str())] = count;
    }
    return out;
}

// The program's viewable top-level window titled `title`, searched under the root.
std::optional<Window> findWindow(Display* display, const std::string& title) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// Asks the window to close, as a window manager's close button does.
void closeWindow(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// A private system bus for the program, in `dir`; its address, or nothing when dbus-daemon is missing.
std::optional<std::string> startPrivateBus(const std::string& dir, pid_t* pid) {
    const std::string socket = dir + "/system_bus_socket";
    std::ofstream(dir + "/bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                        "<busconfig><type>system</type><listen>unix:path="
                                     << socket
                                     << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                                        "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                        "</policy></busconfig>\n";
    *pid = ::fork();
    if (*pid < 0) return std::nullopt;
    if (*pid == 0) {
        const std::string config = "--config-file=" + dir + "/bus.conf";
        ::execlp("dbus-daemon", "dbus-daemon", "--nofork", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 50 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!std::filesystem::exists(socket)) return std::nullopt;
    return "unix:path=" + socket;
}

bool alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 150 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (alive(pid)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const char* program = argc > 2 ? argv[2] : ORVANE_AGENT_PATH;
    const char* displayName = std::getenv("ORVANE_TEST_DISPLAY");
    if (!displayName) displayName = std::getenv("DISPLAY");
    if (!displayName) {
        std::fprintf(stderr, "set DISPLAY or ORVANE_TEST_DISPLAY to an X server (e.g. the test Xvfb)\n");
        return 2;
    }
    Display* display = XOpenDisplay(displayName);
    if (!display) {
        std::fprintf(stderr, "cannot open display %s\n", displayName);
        return 2;
    }

    char tmpl[] = "/tmp/orvane-idle-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    for (const char* folder : {"config", "data", "runtime"}) std::filesystem::create_directories(root + "/" + folder);
    std::filesystem::permissions(root + "/runtime", std::filesystem::perms::owner_all);

    std::optional<std::string> systemBus;
    pid_t busPid = -1;
    if (const char* testBus = std::getenv("ORVANE_TEST_DBUS_SYSTEM")) {
        systemBus = testBus;
    } else if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS") && !std::filesystem::exists("/run/dbus/system_bus_socket")) {
        systemBus = startPrivateBus(root, &busPid);
        std::printf("system bus: %s\n", systemBus ? "a private one (this machine has none)" : "none (no dbus-daemon)");
    }

    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::setenv("DISPLAY", displayName, 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (systemBus) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus->c_str(), 1);
        ::execl(program, program, static_cast<char*>(nullptr));
        ::_exit(127);
    }

    // The main window opens at launch; it stays up a moment (its dots have appeared), then closes.
    std::optional<Window> window;
    for (const auto end = Clock::now() + std::chrono::seconds(30); !window && Clock::now() < end && alive(pid);) {
        window = findWindow(display, "Orvane");
        if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!window) {
        std::fprintf(stderr, "the main window did not appear\n");
        stop(pid);
        if (busPid > 0) stop(busPid);
        std::filesystem::remove_all(root);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    closeWindow(display, *window);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (findWindow(display, "Orvane")) std::fprintf(stderr, "note: the main window is still shown\n");

    const auto before = contextSwitches(pid);
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = contextSwitches(pid);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const bool ran = alive(pid);
    stop(pid);
    if (busPid > 0) stop(busPid);
    XCloseDisplay(display);
    std::filesystem::remove_all(root);
    if (!ran) {
        std::fprintf(stderr, "the program ended during the measurement\n");
        return 1;
    }

    // Threads that came during the span count from zero.
    struct Rate {
        std::string name;
        int tid;
        double perSecond;
    };
    std::vector<Rate> rates;
    long long total = 0;
    for (const auto& [tid, count] : after) {
        const auto it = before.find(tid);
        const long long wakes = count.switches - (it == before.end() ? 0 : it->second.switches);
        total += wakes;
        if (wakes > 0) rates.push_back({count.name, tid, double(wakes) / elapsed});
    }
    std::sort(rates.begin(), rates.end(), [](const Rate& a, const Rate& b) { return a.perSecond > b.perSecond; });
    std::printf("idle wake-ups: %.2f/s over %.0f s (%lld context switches, %zu threads; goal < 1/s)\n",
                double(total) / elapsed, elapsed, total, after.size());
    for (size_t i = 0; i < rates.size() && i < 8; ++i)
        std::printf("  %-16s tid %-7d %.2f/s\n", rates[i].name.c_str(), rates[i].tid, rates[i].perSecond);
    return 0;
}
