// The helper on a GNOME Wayland desktop: each test starts its own headless compositor with two
// monitors (which these tests count as the screens of a room) and a stand-in agent that makes our
// virtual display (a remote-desktop virtual monitor) and starts the helper's `watch`.
//
//   +-----------+--------+
//   |  Meta-0   | Meta-1 |    Meta-0 1280x800 at (0,0), primary; Meta-1 1024x768 at (1280,32), as
//   |           +--------+    the user's stored arrangement (monitors.xml) has them. Both go off while
//   +-----------+             ours is the only monitor on, then come back there.
//
// The compositor refuses a configuration with no monitor on ("Monitors config incomplete"), so the
// switch-off always leaves our virtual display on, as the helper's protocol has it.

#include "DisplayOutputRecovery/OutputJournal.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/SystemOutputDriver.h"
#include "DisplayOutputRecovery/tests/HelperProcess.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"
#include "Platform/Gnome/GnomeDisplaySystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace OutputTestSupport;

namespace {

const std::string kBundle = OutputWatchdog::kAgentBundleID;

std::string storedMonitor(const char* connector, const char* serial, int width, int height) {
    return std::string("<monitor><monitorspec><connector>") + connector +
           "</connector><vendor>MetaVendor</vendor><product>MetaVirtualMonitor</product><serial>" + serial +
           "</serial></monitorspec><mode><width>" + std::to_string(width) + "</width><height>" +
           std::to_string(height) + "</height><rate>60.000</rate></mode></monitor>";
}
const std::string kStoredArrangement =
    "<monitors version=\"2\"><configuration>"
    "<logicalmonitor><x>0</x><y>0</y><scale>1</scale><primary>yes</primary>" +
    storedMonitor("Meta-0", "0x00", 1280, 800) +
    "</logicalmonitor><logicalmonitor><x>1280</x><y>32</y><scale>1</scale>" +
    storedMonitor("Meta-1", "0x01", 1024, 768) + "</logicalmonitor></configuration></monitors>\n";
// A stuck compositor ends the test binary (SIGALRM) instead of stalling ctest.
constexpr unsigned kDeadlineSeconds = 120;
constexpr int kReadMs = 20000;

// The deadline's end: the helper and the stand-in agent would outlive this process (the helper keeps
// retrying a restore for as long as its journal asks), so they go with it.
pid_t gHelper = -1;
pid_t gAgent = -1;
void deadlinePassed(int) {
    if (gHelper > 0) ::kill(gHelper, SIGKILL);
    if (gAgent > 0) ::kill(gAgent, SIGKILL);
    static const char message[] = "deadline passed: the GNOME output recovery test stopped\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(1);
}

class GnomeOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v mutter >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "mutter is not installed (scripts/packages/gnome.txt): output recovery on GNOME skipped";
        }
        ::signal(SIGALRM, deadlinePassed);
        ::alarm(kDeadlineSeconds);
        // The helper outlives the killed stand-in agent: it becomes this process's child, to be reaped here.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // The user's stored arrangement, which the compositor applies whenever these two monitors are
        // what is connected (at its start, and again when our virtual monitor goes).
        std::filesystem::create_directories(tmp / "desktop/gnome/home/.config");
        std::ofstream(tmp / "desktop/gnome/home/.config/monitors.xml") << kStoredArrangement;
        desktop_.emplace(ORVANE_OWN_GNOME_DESKTOP, std::vector<std::string>{tmp / "desktop", "1280x800", "1024x768"},
                         HelperProcess::Environment{});
        std::string bus, runtime, wayland;
        for (std::string line = desktop_->line(kReadMs); !line.empty() && line != "ready"; line = desktop_->line(kReadMs)) {
            if (line.rfind("bus=", 0) == 0) bus = line.substr(4);
            if (line.rfind("runtime=", 0) == 0) runtime = line.substr(8);
            if (line.rfind("wayland=", 0) == 0) wayland = line.substr(8);
        }
        ASSERT_FALSE(bus.empty()) << "the test's own headless GNOME desktop did not start (see " << tmp.path()
                                  << "/desktop/gnome/*.log; scripts/own-gnome-desktop)";
        environment_ = {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"XDG_RUNTIME_DIR", runtime}, {"WAYLAND_DISPLAY", wayland},
                        {"XDG_DATA_HOME", tmp.path()}, {"ORVANE_TEST_GNOME_HEADLESS_MONITORS", "1"}};
        gnome_ = GnomeDesktop::at(bus, runtime);
        std::string error;
        GnomeDisplayOptions options;
        options.remoteMonitorsAreOwn = true;
        options.headlessMonitorsArePhysical = true;
        displays_ = GnomeDisplaySystem::create(gnome_, &error, options);
        ASSERT_TRUE(displays_) << error;
        const auto all = displays_->connectedDisplays();
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), 2u);
        ASSERT_TRUE(arrangedAsRecorded());
    }
    void TearDown() override {
        if (helperPid_ > 0 && ::kill(helperPid_, 0) == 0) {
            ::kill(helperPid_, SIGKILL);
            ::waitpid(helperPid_, nullptr, 0);
        }
        agent_.reset();
        gHelper = gAgent = -1;
        displays_.reset();
        if (desktop_) desktop_->finish(10000);  // the script stops its compositor once its input ends
        desktop_.reset();
        ::alarm(0);
    }

    // Starts the stand-in agent and waits for the helper's "A".
    void watch() {
        agent_.emplace(ORVANE_GNOME_AGENT_STAND_IN,
                       std::vector<std::string>{ORVANE_WATCHDOG_PATH, kBundle, tmp / "helper.pid"}, environment_);
        ASSERT_GT(agent_->pid(), 0);
        gAgent = agent_->pid();
        const char status = agent_->nextStatus(kReadMs);
        std::ifstream pidFile(tmp / "helper.pid");
        pidFile >> helperPid_;
        gHelper = helperPid_;
        ASSERT_EQ(status, OutputWatchdog::kStatusActive);
        ASSERT_GT(helperPid_, 0);
    }

    // The listing shows both test monitors connected but off, and only our virtual display on.
    void expectSwitchedOff() {
        const auto all = displays_->connectedDisplays();
        ASSERT_TRUE(all);
        int on = 0;
        for (const auto& d : *all) {
            if (d.hasOwnIdentity()) {
                EXPECT_TRUE(d.active);
                EXPECT_TRUE(d.main);
                ++on;
            } else {
                EXPECT_FALSE(d.active) << d.screenName << " is still on";
            }
        }
        EXPECT_EQ(on, 1);
    }

    // Meta-0 main at (0,0), Meta-1 at (1280,32), each in its own mode.
    bool arrangedAsRecorded() {
        const auto all = displays_->connectedDisplays();
        if (!all) return false;
        bool meta0 = false, meta1 = false;
        for (const auto& d : *all) {
            if (d.screenName == "Meta-0") {
                meta0 = d.active && d.main && d.bounds == DisplayRect{0, 0, 1280, 800} && d.pixelWidth == 1280;
            } else if (d.screenName == "Meta-1") {
                meta1 = d.active && !d.main && d.bounds == DisplayRect{1280, 32, 1024, 768} && d.pixelWidth == 1024;
            }
        }
        return meta0 && meta1;
    }

    // Back as recorded, the journal gone; `oursOn`: our virtual display is still on, out of their way.
    void expectRestored(bool oursOn) {
        EXPECT_TRUE(arrangedAsRecorded());
        EXPECT_FALSE(std::filesystem::exists(tmp / kBundle + "/" + OutputJournal::kFileName));
        const auto active = displays_->activeDisplays();
        ASSERT_TRUE(active);
        EXPECT_EQ(active->size(), oursOn ? 3u : 2u);
        for (const auto& d : *active) {
            if (d.hasOwnIdentity()) {
                EXPECT_GE(d.bounds.x, 2304) << "ours overlaps a restored monitor";
            }
        }
    }

    int reapHelper() {
        int status = 0;
        if (::waitpid(helperPid_, &status, 0) != helperPid_) return -1;
        helperPid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempDir tmp;
    std::optional<HelperProcess> desktop_;
    std::optional<HelperProcess> agent_;
    GnomeDesktop gnome_;
    HelperProcess::Environment environment_;
    std::unique_ptr<GnomeDisplaySystem> displays_;
    pid_t helperPid_ = -1;
};

}  // namespace

TEST_F(GnomeOutputs, TheHelperSwitchesBothMonitorsOffAndTheEndedSessionBringsThemBackInPlace) {
    ASSERT_NO_FATAL_FAILURE(watch());
    expectSwitchedOff();
    agent_->send('r');  // the agent ends its session: the token is released, its virtual display stays
    ASSERT_EQ(agent_->nextStatus(kReadMs), OutputWatchdog::kStatusRestored);
    expectRestored(true);  // by the helper: our virtual display is still on, parked to their right
    helperPid_ = -1;
    agent_->releaseToken();  // now the virtual display goes too
    EXPECT_EQ(agent_->remainingStatuses(), "");
    EXPECT_EQ(agent_->exitStatus(), 0);
    expectRestored(false);
}

TEST_F(GnomeOutputs, TheMonitorsComeBackWhenTheAgentIsKilledMidSession) {
    ASSERT_NO_FATAL_FAILURE(watch());
    expectSwitchedOff();
    agent_->kill();  // its token and its virtual monitor go with it
    const std::string statuses = agent_->remainingStatuses();
    ASSERT_TRUE(statuses == "R" || statuses == "HR") << statuses;
    EXPECT_EQ(reapHelper(), OutputWatchdog::kExitRestored);
    expectRestored(false);
}

TEST_F(GnomeOutputs, AHelperKilledMidSessionIsFinishedByTheNextOneFromTheJournal) {
    ASSERT_NO_FATAL_FAILURE(watch());
    ::kill(helperPid_, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing undoes the switch-off now
    expectSwitchedOff();
    EXPECT_TRUE(std::filesystem::exists(tmp / kBundle + "/" + OutputJournal::kFileName));

    HelperProcess recover({"recover", kBundle}, environment_);
    gHelper = recover.pid();
    const std::string statuses = recover.remainingStatuses();
    ASSERT_TRUE(statuses == "R" || statuses == "HR") << statuses;
    EXPECT_EQ(recover.exitStatus(), OutputWatchdog::kExitRestored);
    expectRestored(true);
}
