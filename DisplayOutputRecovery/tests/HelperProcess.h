#pragma once
// Starts the real helper binary as the agent does: stdin is a pipe whose write end the test holds (the
// lifetime token), stdout a pipe of status bytes. Reads never wait longer than 10 s by default, so a
// helper that hangs fails the test instead of stalling it. Owned by one test; killed and reaped on
// destruction. Other programs of the tests (a stand-in agent, a test desktop's script) are started the
// same way. Started with posix_spawn: a test process may run threads (GLib's), so no code of ours runs
// between fork and exec.

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

// One helper process with the agent's two pipes.
class HelperProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

#ifdef ORVANE_WATCHDOG_PATH
    HelperProcess(const std::vector<std::string>& arguments, const Environment& environment)
        : HelperProcess(ORVANE_WATCHDOG_PATH, arguments, environment) {}
#endif
    // `program` with `arguments`, in this process's environment with `environment` added or replaced.
    HelperProcess(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> variables;
        for (char** e = environ; *e; ++e) {
            const std::string variable = *e;
            const std::string name = variable.substr(0, variable.find('='));
            bool replaced = false;
            for (const auto& [n, value] : environment) replaced = replaced || n == name;
            if (!replaced) variables.push_back(variable);
        }
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& v : variables) envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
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

    pid_t pid() const { return pid_; }

    // The next status byte; '\0' at end of output or when nothing comes within `timeoutMs`.
    char nextStatus(int timeoutMs = 10000) {
        pollfd p{status_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return '\0';
        char byte = 0;
        return ::read(status_, &byte, 1) == 1 ? byte : '\0';
    }
    // Every status byte until the helper closes its output.
    std::string remainingStatuses() {
        std::string out;
        for (char c = nextStatus(); c != '\0'; c = nextStatus()) out.push_back(c);
        return out;
    }
    // One line of output without its newline (empty at the end or when nothing comes in time).
    std::string line(int timeoutMs = 10000) {
        std::string text;
        for (char c = nextStatus(timeoutMs); c != '\0' && c != '\n'; c = nextStatus(timeoutMs)) text.push_back(c);
        return text;
    }
    // Writes one byte on the token.
    void send(char byte) { EXPECT_EQ(::write(token_, &byte, 1), 1); }
    void releaseToken() {
        if (token_ >= 0) ::close(token_);
        token_ = -1;
    }
    // Releases the token and gives the program `timeoutMs` to end by itself before the destructor kills it.
    void finish(int timeoutMs) {
        releaseToken();
        for (int waited = 0; pid_ > 0 && !reaped_ && waited < timeoutMs; waited += 50) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                reaped_ = true;
            } else {
                ::usleep(50 * 1000);
            }
        }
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
