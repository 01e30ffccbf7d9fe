#pragma once
// An Xorg with the dummy driver that a test starts, ends and starts again itself, with the config the
// test services use (scripts/services/xorg-dummy.conf): for what must outlive the X server, as the
// helper does over a log-out. The first start takes a free display number; a restart asks for the same
// one. Ended with the test process even when it crashes. Owned by one test.

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

class OwnDummyServer {
public:
    OwnDummyServer() = default;
    OwnDummyServer(const OwnDummyServer&) = delete;
    OwnDummyServer& operator=(const OwnDummyServer&) = delete;
    ~OwnDummyServer() { stop(); }

    // The server binary scripts/services/xorgdummy.sh uses; empty when Xorg or its dummy driver is missing.
    static std::string program() {
        if (::access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0) return {};
        if (::access("/usr/lib/xorg/Xorg", X_OK) == 0) return "/usr/lib/xorg/Xorg";
        if (::access("/usr/bin/Xorg", X_OK) == 0) return "/usr/bin/Xorg";
        return {};
    }

    // Starts the server (on the display it had before, after a stop) and waits until it accepts
    // clients; false when it did not within 20 s. Its log goes to `logPath`.
    bool start(const std::string& logPath) {
        const std::string server = program();
        if (server.empty() || pid_ > 0) return false;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return false;
        std::vector<std::string> arguments{server};
        if (number_) arguments.push_back(":" + std::to_string(*number_));
        for (const char* a : {"-config", ORVANE_XORG_DUMMY_CONFIG, "-noreset", "-nolisten", "tcp", "-displayfd", "3",
                              "-novtswitch", "-sharevts", "-logfile"}) {
            arguments.emplace_back(a);
        }
        arguments.push_back(logPath);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // -displayfd: the number is written there once clients are accepted.
            if (ready[1] == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else {
                ::dup2(ready[1], 3);
            }
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(ready[1]);
        std::string text;
        pollfd p{ready[0], POLLIN, 0};
        while (text.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1) {
            char buffer[16];
            const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, size_t(n));
        }
        ::close(ready[0]);
        if (text.find('\n') == std::string::npos) {
            stop();
            return false;
        }
        number_ = std::stoi(text);
        return true;
    }

    // Ends the server as a log-out does (SIGTERM) and waits for it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string display() const { return number_ ? ":" + std::to_string(*number_) : std::string(); }

private:
    pid_t pid_ = -1;
    std::optional<int> number_;
};
