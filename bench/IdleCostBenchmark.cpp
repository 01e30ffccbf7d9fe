// What a still screen costs: the host (the program's wiring, in a child process) with no session, then
// the host and a viewer session with the session open on a screen that does not change. For each, CPU
// time over the interval as a share of one core, and wake-ups a second (context switches of all the
// process's threads), with every kind of thread that woke (threads of one name summed: the dispatch
// queues' pool, the network threads, the capture stream, the X watches). Read from /proc/<pid>/stat
// and /proc/<pid>/task/*/status before and after the interval.
//
// Run with DISPLAY (or ORVANE_TEST_DISPLAY) pointing at an X server, e.g. the test Xvfb.
//   build/bench/idle_cost [seconds (60)]

#include "BenchViewer.h"
#include "CorvexAgent/Shell/tests/ForkedHost.h"
#include "CorvexAgent/Viewer/VideoSurface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace {

const std::string kCode = "582931";

struct Sample {
    double cpuSeconds = 0;
    std::map<std::string, long> wakeupsByThread;  // "name tid" -> context switches
    long wakeups() const {
        long n = 0;
        for (const auto& [name, count] : wakeupsByThread) n += count;
        return n;
    }
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Sample sample(pid_t pid) {
    Sample s;
    const std::string base = "/proc/" + std::to_string(pid);
    // utime and stime are the 14th and 15th fields, after the command name in parentheses.
    const std::string stat = slurp(base + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (DIR* dir = ::opendir((base + "/task").c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string task = base + "/task/" + e->d_name;
            std::string name = slurp(task + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            std::istringstream status(slurp(task + "/status"));
            std::string line;
            long switches = 0;
            while (std::getline(status, line)) {
                if (line.find("ctxt_switches:") != std::string::npos) switches += std::atol(line.c_str() + line.find(':') + 1);
            }
            s.wakeupsByThread[name + " " + e->d_name] += switches;
        }
        ::closedir(dir);
    }
    return s;
}

void report(const char* what, const Sample& before, const Sample& after, double seconds) {
    const double cpu = (after.cpuSeconds - before.cpuSeconds) / seconds * 100;
    std::printf("  %-28s CPU %5.2f %% of one core, %6.1f wake-ups/s", what, cpu,
                static_cast<double>(after.wakeups() - before.wakeups()) / seconds);
    // By thread name; a thread started during the interval counts from zero.
    std::map<std::string, std::pair<long, int>> byName;  // name -> (context switches, threads)
    for (const auto& [key, count] : after.wakeupsByThread) {
        auto was = before.wakeupsByThread.find(key);
        const long delta = count - (was == before.wakeupsByThread.end() ? 0 : was->second);
        auto& entry = byName[key.substr(0, key.rfind(' '))];
        entry.first += std::max(0L, delta);
        entry.second += 1;
    }
    std::vector<std::tuple<long, std::string, int>> threads;
    for (const auto& [name, entry] : byName) {
        if (entry.first > 0) threads.emplace_back(entry.first, name, entry.second);
    }
    std::sort(threads.rbegin(), threads.rend());
    std::printf("\n    by thread:");
    for (const auto& [count, name, number] : threads) {
        std::printf(" %s (%d) %.1f/s;", name.c_str(), number, static_cast<double>(count) / seconds);
    }
    std::printf("\n");
}

class FirstPicture final : public VideoSurface {
public:
    void show(DecodedPicturePtr) override { ++shown; }
    void clear() override {}
    std::atomic<long> shown{0};
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(5.0, std::atof(argv[1])) : 60;
    const char* envDisplay = std::getenv("ORVANE_TEST_DISPLAY");
    if (!envDisplay || !*envDisplay) envDisplay = std::getenv("DISPLAY");
    if (!envDisplay || !*envDisplay) {
        std::fprintf(stderr, "idle_cost: set DISPLAY or ORVANE_TEST_DISPLAY to an X server\n");
        return 2;
    }
    const std::string display = envDisplay;
    const std::string root = ForkedHost::makeRoot("orvane-idle-bench");
    ForkedHost host = ForkedHost::start(root, display, kCode);
    if (host.port == 0) {
        std::fprintf(stderr, "idle_cost: the host did not start on %s\n", display.c_str());
        host.stop();
        return 1;
    }
    // A still screen: one window that is never repainted.
    ::Display* x = XOpenDisplay(display.c_str());
    if (!x) return 2;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x3060A0;
    const Window window = XCreateWindow(x, DefaultRootWindow(x), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(x, window);
    XSync(x, False);

    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("idle_cost over %.0f s per figure, load average %.1f\n", seconds, load[0]);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Sample hostBefore = sample(host.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    report("host, no session", hostBefore, sample(host.pid), seconds);

    UserDefaults defaults(root + "/viewer-defaults.json");
    ViewerSessionEnvironment env = BenchViewer::environment(&defaults);
    auto surface = std::make_shared<FirstPicture>();
    auto session = ViewerSession::create(BenchViewer::target("Idle host", "127.0.0.1", host.port, kCode), env);
    env.mainQueue->sync([&] { session->setVideoSurface(surface); });
    session->connect();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (surface->shown == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int status = 0;
    if (surface->shown == 0) {
        std::fprintf(stderr, "idle_cost: the viewer showed no picture within 20 s\n");
        status = 1;
    } else {
        // The idle key frame and the sharper refinement of the still screen come within 2 s.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const long picturesBefore = surface->shown;
        hostBefore = sample(host.pid);
        const Sample viewerBefore = sample(::getpid());
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        report("host, session on still screen", hostBefore, sample(host.pid), seconds);
        report("viewer (this process)", viewerBefore, sample(::getpid()), seconds);
        std::printf("  pictures shown by the viewer during the interval: %ld\n", surface->shown - picturesBefore);
    }
    session->disconnect(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    XDestroyWindow(x, window);
    XCloseDisplay(x);
    host.stop();
    std::filesystem::remove_all(root);
    return status;
}
