// An agent killed in the middle of a session on Xorg with the dummy driver and a window manager
// (openbox): the helper's guard takes our virtual display away and puts the arrangement, the primary
// output and a window that was on our display back within two seconds, with the physical outputs left
// on and with them switched off behind our display.
//
//   +--------+
//   | DUMMY0 |   1920x1080 each, DUMMY1 primary (not the top-left one: the primary must come back
//   +--------+   by name, not by position); our display joins on the right. When it goes, openbox
//   | DUMMY1 |   leaves its windows 40 pixels over the right edge, out of reach until rescued.
//   +--------+

#include "CorvexAgent/Display/tests/DummyOutputsFixture.h"
#include "CorvexAgent/Display/tests/WindowManagerProcess.h"
#include "Platform/Desktop/DisplaySystem.h"
#include "Platform/X11/testing/XScreenProbe.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

class KilledAgentOnDummyServer : public DummyOutputsFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        DummyOutputsFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(xrandr("--output DUMMY1 --pos 0x1080 --primary"));
        probe_ = XScreenProbe::create(display_);
        ASSERT_TRUE(probe_);
        ASSERT_TRUE(windowManager_.start(display_, *probe_)) << "openbox did not start";
    }
    void TearDown() override
    {
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            ::waitpid(holder_, nullptr, 0);
        }
        if (replies_ >= 0) ::close(replies_);
        probe_.reset();  // its windows go
        windowManager_.stop();
        DummyOutputsFixture::TearDown();
    }

    // Starts the stand-in agent and waits for its "ready".
    bool startHolder(bool outputsOff)
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        std::vector<std::string> args{ORVANE_HOLDER_PATH, tmp_.path()};
        if (outputsOff) args.push_back("outputs-off");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore{"DISPLAY=" + display_, "XDG_DATA_HOME=" + tmp_.path(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int spawned = posix_spawn(&holder_, ORVANE_HOLDER_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        replies_ = pipeFds[0];
        if (spawned != 0) {
            holder_ = -1;
            return false;
        }
        std::string line;
        pollfd p{replies_, POLLIN, 0};
        while (line.find("ready") == std::string::npos && ::poll(&p, 1, 30000) == 1) {
            char buffer[64];
            const ssize_t n = ::read(replies_, buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, size_t(n));
        }
        return line.find("ready") != std::string::npos;
    }

    std::string guardJournal() const
    {
        return tmp_ / std::string(OutputWatchdog::kAgentBundleID) + "/" + OutputJournal::kDisplayFileName;
    }

    struct Placed {
        std::string connector;
        DisplayRect bounds;
        bool main = false;
        bool operator==(const Placed&) const = default;
    };
    // What a user sees of the arrangement: which outputs are on, where, and which is primary.
    std::vector<Placed> arrangement()
    {
        std::vector<Placed> out;
        for (const auto& d : active()) out.push_back({d.connector, d.rootBounds, d.main});
        return out;
    }

    // Whether some display of `displays` shows all of the window's frame.
    bool wholeOn(const std::vector<Placed>& displays, unsigned long window)
    {
        const auto frame = probe_->frameOf(window);
        return frame && std::any_of(displays.begin(), displays.end(), [&](const Placed& d) {
                   return frame->x >= d.bounds.x && frame->y >= d.bounds.y && frame->right() <= d.bounds.right() &&
                          frame->bottom() <= d.bounds.bottom();
               });
    }

    pid_t holder_ = -1;
    int replies_ = -1;
    std::unique_ptr<XScreenProbe> probe_;
    WindowManagerProcess windowManager_;
};

constexpr int32_t kOtherProcess = 0x3FFFF0;  // a process id that is not the test's

}  // namespace

TEST_P(KilledAgentOnDummyServer, GuardRemovesOurDisplayAndRestoresTheArrangementAndItsWindowWithinTwoSeconds)
{
    const bool outputsOff = GetParam();
    const auto before = arrangement();
    ASSERT_EQ(before.size(), 2u);

    ASSERT_TRUE(startHolder(outputsOff));
    const auto during = active();
    const auto ourDisplay = std::find_if(during.begin(), during.end(), [](const auto& d) { return d.hasOwnIdentity(); });
    ASSERT_NE(ourDisplay, during.end());
    EXPECT_TRUE(ourDisplay->main);
    EXPECT_EQ(during.size(), outputsOff ? 1u : 3u);
    EXPECT_TRUE(std::filesystem::exists(guardJournal()));
    // Another application's window, wholly on our display.
    const DisplayRect on = ourDisplay->rootBounds;
    const unsigned long window = probe_->openClient({on.x + 200, on.y + 150, 400, 300}, kOtherProcess);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(wholeOn({{"", on, true}}, window));

    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
    holder_ = -1;
    const auto killedAt = std::chrono::steady_clock::now();

    std::vector<Placed> now;
    bool reachable = false;
    while (std::chrono::steady_clock::now() - killedAt < std::chrono::seconds(2)) {
        now = arrangement();
        reachable = wholeOn(now, window);
        if (now == before && reachable) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt);
    std::printf("arrangement and window back %lld ms after the kill\n", static_cast<long long>(took.count()));
    const auto frame = probe_->frameOf(window);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(reachable) << "the window is at " << frame->x << "," << frame->y << " " << frame->width << "x"
                           << frame->height << ", not wholly on a display";
    ASSERT_EQ(now.size(), before.size());
    for (size_t i = 0; i < now.size(); ++i) {
        EXPECT_EQ(now[i].connector, before[i].connector);
        EXPECT_EQ(now[i].bounds, before[i].bounds) << now[i].connector;
        EXPECT_EQ(now[i].main, before[i].main) << now[i].connector;
    }
    // Nothing of ours is left in the server: no monitor, no mode, no framebuffer room.
    const std::string xrandrAt = "timeout 10 xrandr -d " + display_;
    const std::string listing =
        "(" + xrandrAt + " --listmonitors; " + xrandrAt + " --verbose) 2>/dev/null | grep -q ORVANE-";
    EXPECT_NE(std::system(listing.c_str()), 0) << "a monitor or mode named ORVANE- is still listed";
    EXPECT_TRUE(xrandr("--verbose | grep -q 'current 1920 x 2160'")) << "the framebuffer did not shrink back";

    // The guard finishes by dropping its journal.
    for (int i = 0; i < 40 && std::filesystem::exists(guardJournal()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(std::filesystem::exists(guardJournal()));
}

INSTANTIATE_TEST_SUITE_P(OutputsOnAndOff, KilledAgentOnDummyServer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OutputsOff" : "OutputsOn"; });
