#include "Platform/Gnome/testing/OwnGnomeDesktop.h"

#include "Platform/Gnome/testing/GnomeTestDesktop.h"

#include <csignal>
#include <fstream>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

OwnGnomeDesktop::OwnGnomeDesktop(const std::string& folder, const std::vector<std::string>& monitorSizes)
    : folder_(folder) {
    std::vector<std::string> argv = {ORVANE_OWN_GNOME_DESKTOP, folder};
    argv.insert(argv.end(), monitorSizes.begin(), monitorSizes.end());
    const GnomeTestDesktop::PipedChild script = GnomeTestDesktop::spawnPiped(std::move(argv), false, true);
    if (script.pid < 0) return;
    pid_ = script.pid;
    toScript_ = script.toChild;
    fromScript_ = script.fromChild;
    std::string line, pending, bus, runtime, wayland;
    while (GnomeTestDesktop::readLine(fromScript_, pending, &line, 30000) && line != "ready") {
        if (line.rfind("bus=", 0) == 0) bus = line.substr(4);
        if (line.rfind("runtime=", 0) == 0) runtime = line.substr(8);
        if (line.rfind("wayland=", 0) == 0) wayland = line.substr(8);
    }
    if (line != "ready" || bus.empty()) return;
    ::setenv("ORVANE_TEST_GNOME_BUS", bus.c_str(), 1);
    ::setenv("ORVANE_TEST_GNOME_RUNTIME", runtime.c_str(), 1);
    ::setenv("ORVANE_TEST_WAYLAND_DISPLAY", wayland.c_str(), 1);
    ready_ = true;
}

OwnGnomeDesktop::~OwnGnomeDesktop() {
    if (toScript_ >= 0) ::close(toScript_);  // the script stops its compositor once its input ends
    if (pid_ > 0) {
        // Waits (10 s at most) for the script to end without reaping it, so that its process group
        // stays its own meanwhile.
        bool ended = false;
        for (int waited = 0; waited < 100 && !ended; ++waited) {
            siginfo_t exit{};
            ended = ::waitid(P_PID, static_cast<id_t>(pid_), &exit, WEXITED | WNOHANG | WNOWAIT) == 0 && exit.si_pid == pid_;
            if (!ended) ::usleep(100000);
        }
        // Whatever of the desktop is left (the script gave up on it, or is still stopping it) ends
        // with its group: a compositor left behind would load the machine for every later test. The
        // bus daemon leaves the group as it starts; a script that did not finish is ended by the pid
        // the daemon wrote.
        ::kill(-pid_, SIGKILL);
        if (!ended) {
            pid_t bus = 0;
            if (std::ifstream(folder_ + "/gnome/dbus.pid") >> bus && bus > 0) ::kill(bus, SIGKILL);
        }
        ::waitpid(pid_, nullptr, 0);
    }
    if (fromScript_ >= 0) ::close(fromScript_);
}
