// The X11 screen stream against an X server that dies under it: the stream reports the lost
// connection once (a failure the session treats as fatal) and the process carries on.

#include "CorvexAgent/Capture/CaptureRecoveryPolicy.h"
#include "Platform/X11/ScreenCapturer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

// A private Xvfb this test may kill; it announces its display number on a pipe (-displayfd).
class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char buffer[16] = {};
        std::string number;
        ssize_t n;
        while (pid_ > 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) {
            number.append(buffer, static_cast<size_t>(n));
            if (number.find('\n') != std::string::npos) break;
        }
        close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateXServer() { kill(); }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace

TEST(ScreenStreamIntegration, LostXServerIsReportedOnceAsAFatalStreamError) {
    PrivateXServer server;
    ASSERT_FALSE(server.name().empty()) << "could not start a private Xvfb";
    auto capturer = ScreenCapturer::createX11(server.name());
    auto queue = DispatchQueue::create("corvex.capture");
    std::mutex lock;
    std::condition_variable changed;
    int frames = 0;
    std::vector<CaptureStreamError> stops;
    auto stream = capturer->makeStream(
        DisplayRect{0, 0, 640, 480}, ScreenStreamConfiguration{640, 480, 1.0 / 30, 6, false}, queue,
        [&](ScreenFrame frame) {
            std::lock_guard<std::mutex> guard(lock);
            if (frame.status == ScreenFrameStatus::complete) ++frames;
            changed.notify_all();
        },
        [&](const CaptureStreamError& error) {
            std::lock_guard<std::mutex> guard(lock);
            stops.push_back(error);
            changed.notify_all();
        });
    CaptureStreamError error;
    ASSERT_TRUE(stream->start(&error)) << error.description;
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return frames >= 1; }));
    }
    server.kill();
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return !stops.empty(); }))
            << "the lost server was never reported";
    }
    stream->stop();
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_TRUE(stops[0].is(CaptureStreamCode::applicationConnectionInvalid)) << stops[0].description;
    EXPECT_EQ(CaptureRecoveryPolicy::disposition(stops[0]), CaptureRecoveryPolicy::FailureDisposition::fatal);
}
