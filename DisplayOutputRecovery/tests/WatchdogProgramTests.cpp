// Runs the real helper binary. Its display system is a simulated one kept in a JSON file, which the
// helper reads and writes on every display call (a switch only test builds of the helper have).

#include "DisplayOutputRecovery/OutputJournal.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"
#include "Platform/Core/AtomicFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace OutputTestSupport;

namespace {

const std::string kBundle = OutputWatchdog::kAgentBundleID;

// One helper process with the agent's two pipes.
class HelperProcess {
public:
    HelperProcess(const std::vector<std::string>& arguments, const std::string& dataHome, const std::string& displays) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
            ::setenv("ORVANE_TEST_SIMULATED_OUTPUTS", displays.c_str(), 1);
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

class WatchdogProgram : public ::testing::Test {
protected:
    WatchdogProgram() { EXPECT_TRUE(AtomicFile::write(displaysFile(), twoScreensAndOurs()->toJSON())); }

    std::string displaysFile() const { return tmp / "displays.json"; }
    SimulatedDisplays displays() const {
        const auto text = AtomicFile::read(displaysFile());
        return text ? SimulatedDisplays::fromJSON(*text).value_or(SimulatedDisplays{}) : SimulatedDisplays{};
    }
    HelperProcess start(const std::vector<std::string>& arguments) {
        return HelperProcess(arguments, tmp / "data", displaysFile());
    }
    bool journalPresent() const {
        return std::filesystem::exists(tmp / "data" + "/" + kBundle + "/" + OutputJournal::kFileName);
    }

    TempDir tmp;
};

}  // namespace

TEST_F(WatchdogProgram, RefusedCommandLineExitsTwoSilently) {
    const std::vector<std::vector<std::string>> refused = {{}, {"watch"}, {"stop", kBundle}, {"recover", "other"}};
    for (const auto& arguments : refused) {
        HelperProcess helper = start(arguments);
        EXPECT_EQ(helper.remainingStatuses(), "");
        EXPECT_EQ(helper.exitStatus(), 2);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

TEST_F(WatchdogProgram, RecoverWithNothingRecordedAndWatchWithABadRequest) {
    HelperProcess recover = start({"recover", kBundle});
    EXPECT_EQ(recover.remainingStatuses(), "R");
    EXPECT_EQ(recover.exitStatus(), 0);

    HelperProcess watch = start({"watch", kBundle, "bm90IGEgcmVxdWVzdA=="});
    EXPECT_EQ(watch.remainingStatuses(), "FR");
    EXPECT_EQ(watch.exitStatus(), 0);
    EXPECT_EQ(displays().activeEntries().size(), 3u);
}

TEST_F(WatchdogProgram, ClosedLifetimeTokenRestoresTheOutputs) {
    HelperProcess helper = start({"watch", kBundle, requestForTwoScreens().toArgument()});
    ASSERT_EQ(helper.nextStatus(), 'A');
    auto off = displays();
    ASSERT_EQ(off.activeEntries().size(), 1u);
    EXPECT_EQ(off.main, 9u);
    EXPECT_TRUE(journalPresent());

    // A second helper finds the journal locked.
    HelperProcess second = start({"recover", kBundle});
    EXPECT_EQ(second.remainingStatuses(), "F");
    EXPECT_EQ(second.exitStatus(), 1);

    helper.releaseToken();  // what the agent's crash does to the pipe
    EXPECT_EQ(helper.remainingStatuses(), "R");
    EXPECT_EQ(helper.exitStatus(), 0);
    const auto back = displays();
    EXPECT_EQ(back.activeEntries().size(), 3u);
    EXPECT_EQ(back.main, 1u);
    EXPECT_FALSE(journalPresent());
}

TEST_F(WatchdogProgram, KilledHelperIsFinishedByRecover) {
    HelperProcess helper = start({"watch", kBundle, requestForTwoScreens().toArgument()});
    ASSERT_EQ(helper.nextStatus(), 'A');
    helper.kill();
    EXPECT_EQ(displays().activeEntries().size(), 1u);

    HelperProcess recover = start({"recover", kBundle});
    EXPECT_EQ(recover.remainingStatuses(), "R");
    EXPECT_EQ(recover.exitStatus(), 0);
    EXPECT_EQ(displays().activeEntries().size(), 3u);
    EXPECT_EQ(displays().main, 1u);
    EXPECT_FALSE(journalPresent());
}
