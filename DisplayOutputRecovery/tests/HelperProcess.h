#pragma once
// Starts the real helper binary as the agent does: stdin is a pipe whose write end the test holds (the
// lifetime token), stdout a pipe of status bytes. Reads never wait longer than 10 s, so a helper that
// hangs fails the test instead of stalling it. Owned by one test; killed and reaped on destruction.

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// One helper process with the agent's two pipes.
class HelperProcess {
public:
    HelperProcess(const std::vector<std::string>& arguments,
                  const std::vector<std::pair<std::string, std::string>>& environment) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(ORVANE_WATCHDOG_PATH)};
            for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(ORVANE_WATCHDOG_PATH, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        token_ = in[1];
        status_ = out[0];
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    ~HelperProcess() {
        releaseToken();
        ::close(status_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The next status byte; '\0' at end of output or when nothing comes within 10 s.
    char nextStatus() {
        pollfd p{status_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return '\0';
        char byte = 0;
        return ::read(status_, &byte, 1) == 1 ? byte : '\0';
    }
    // Every status byte until the helper closes its output.
    std::string remainingStatuses() {
        std::string out;
        for (char c = nextStatus(); c != '\0'; c = nextStatus()) out.push_back(c);
        return out;
    }
    void releaseToken() {
        if (token_ >= 0) ::close(token_);
        token_ = -1;
    }
    // Stops the helper where it is (SIGSTOP) and lets it go on (SIGCONT): a test changes the world
    // around it in between.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    int exitStatus() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int token_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};
