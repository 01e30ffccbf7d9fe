#pragma once
// openbox as the window manager of a test's X server, ended with the test process even when it
// crashes. Owned by one test fixture: start() in SetUp, stop() (or destruction) in TearDown.

#include "Platform/X11/testing/XScreenProbe.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

class WindowManagerProcess {
public:
    WindowManagerProcess() = default;
    WindowManagerProcess(const WindowManagerProcess&) = delete;
    WindowManagerProcess& operator=(const WindowManagerProcess&) = delete;
    ~WindowManagerProcess() { stop(); }

    // Starts openbox on `display` and waits until `probe` (on the same display) sees it announce
    // itself and frame windows; false when it ended or did not within 20 s each
    // (scripts/packages/privacy.txt installs it). `configFile`: an rc.xml of the test's own.
    bool start(const std::string& display, XScreenProbe& probe, const std::string& configFile = {})
    {
        const std::string variable = "DISPLAY=" + display;
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.push_back(*e);
        }
        env.push_back(const_cast<char*>(variable.c_str()));
        env.push_back(nullptr);
        char program[] = "openbox";
        char option[] = "--config-file";
        std::string file = configFile;
        char* argv[] = {program, configFile.empty() ? nullptr : option, file.data(), nullptr};
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execvpe(program, argv, env.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return false;
            }
            if (probe.windowManagerRunning()) return probe.windowManagerReady();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void stop()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};
