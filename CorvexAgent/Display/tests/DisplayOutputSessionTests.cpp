// The switch-off client against helpers it really starts: a scripted shell helper for the protocol's
// corner cases, and the real helper on a simulated display system kept in a file. Every call runs on a
// serial queue standing in for the main queue, because a helper's end arrives there from the reaper.

#include "CorvexAgent/Display/DisplayOutputSession.h"
#include "DisplayOutputRecovery/OutputJournal.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"
#include "Platform/Core/AtomicFile.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace OutputTestSupport;

namespace {

const std::string kBundle = OutputWatchdog::kAgentBundleID;
const std::map<std::string, OutputPoint> kLayout = {{kUUIDA, {0, 0}}, {kUUIDB, {1920, 0}}};

// A helper written in sh. It logs each start's mode to "launches", keeps the fake journal as the file
// "journal", and waits for the file "go" where a test wants to look at a state in between.
const char* kScript = R"(#!/bin/sh
cd "$HELPER_DIR" || exit 3
echo "$1" >> launches
case "$HELPER_SCENARIO:$1" in
  confirm:watch) touch journal; printf A; cat >/dev/null; printf H
                 while [ ! -e go ]; do sleep 0.01; done; rm -f journal; printf R ;;
  refuse:watch)  printf F; printf R ;;
  late:watch)    cat >/dev/null; printf A; printf R ;;
  crash:watch)   touch journal; printf A; kill -9 $$ ;;
  crash:recover) rm -f journal; printf R ;;
  *:recover)     while [ ! -e go ]; do sleep 0.01; done; rm -f journal; printf R ;;
esac
)";

class ScriptedHelper : public ::testing::Test {
protected:
    ScriptedHelper() {
        const std::string script = tmp / "helper.sh";
        std::ofstream(script) << kScript;
        ::chmod(script.c_str(), 0755);
    }

    std::shared_ptr<DisplayOutputSession> make(const std::string& scenario) {
        DisplayOutputSession::Environment env;
        env.helperPath = tmp / "helper.sh";
        env.bundleID = kBundle;
        env.mainQueue = main;
        env.pending = [this](const std::string&) { return std::filesystem::exists(tmp / "journal"); };
        env.ownsOnlyActiveDisplay = [this](uint32_t) { return ownsOnly; };
        env.hasVisibleOwnedMain = [](const std::string&) { return true; };
        env.helperEnvironment = {{"HELPER_DIR", tmp.path()}, {"HELPER_SCENARIO", scenario}};
        // Generous for a shell on a busy machine; the late helper answers only after it anyway.
        env.confirmTimeoutMS = scenario == "late" ? 300 : 5000;
        return DisplayOutputSession::create(env);
    }
    template <typename F>
    auto onMain(F&& fn) {
        decltype(fn()) result{};
        main->sync([&] { result = fn(); });
        return result;
    }
    // Waits for the tracked helper (if its end was not handled yet) to end, then lets its end run on
    // the main queue.
    void awaitEnd(const std::shared_ptr<DisplayOutputSession>& session) {
        ASSERT_TRUE(onMain([&] { return !session->hasWorker() || session->awaitWorkerExit(10000); }));
        main->sync([] {});
    }
    std::string launches() const {
        std::ifstream in(tmp / "launches");
        std::string all, line;
        while (std::getline(in, line)) all += line + ";";
        return all;
    }
    void go() { std::ofstream(tmp / "go") << ""; }

    TempDir tmp;
    DispatchQueuePtr main = DispatchQueue::create("test.main");
    bool ownsOnly = true;
};

}  // namespace

TEST_F(ScriptedHelper, ConfirmedSwitchOffThenHandoverThenRestored) {
    auto session = make("confirm");
    EXPECT_TRUE(onMain([&] { return session->disableOutputs(9, kLayout); }));
    EXPECT_EQ(session->confirmedVirtual(), 9u);

    // Asked again for the same display: the live check answers and nothing new starts.
    ownsOnly = false;
    EXPECT_FALSE(onMain([&] { return session->disableOutputs(9, kLayout); }));
    ownsOnly = true;
    EXPECT_TRUE(onMain([&] { return session->disableOutputs(9, kLayout); }));
    EXPECT_FALSE(onMain([&] { return session->disableOutputs(10, kLayout); }));
    EXPECT_EQ(launches(), "watch;");

    // The token goes; the helper reports "H" first: not back yet, but handed over.
    EXPECT_FALSE(onMain([&] { return session->restoreOutputs(); }));
    EXPECT_FALSE(session->holdsLifetime());
    EXPECT_TRUE(onMain([&] { return session->isRecoveryHandedOver(); }));

    go();
    awaitEnd(session);
    EXPECT_FALSE(session->hasWorker());  // its end was handled: the journal is gone, no recovery
    EXPECT_TRUE(onMain([&] { return session->restoreOutputs(); }));
    EXPECT_EQ(launches(), "watch;");
}

TEST_F(ScriptedHelper, RefusedOrLateConfirmationReleasesTheToken) {
    for (const char* scenario : {"refuse", "late"}) {
        SCOPED_TRACE(scenario);
        std::filesystem::remove(tmp / "launches");
        auto session = make(scenario);
        EXPECT_FALSE(onMain([&] { return session->disableOutputs(9, kLayout); }));
        EXPECT_FALSE(onMain([&] { return session->holdsLifetime(); }));
        // It restores on its own and ends; that end starts no recovery when no journal is left.
        if (onMain([&] { return session->hasWorker(); })) awaitEnd(session);
        EXPECT_FALSE(onMain([&] { return session->hasWorker(); }));
        EXPECT_EQ(launches(), "watch;");  // no journal: no recovering helper
        EXPECT_TRUE(onMain([&] { return session->restoreOutputs(); }));
    }
}

TEST_F(ScriptedHelper, WatcherThatDiesWithTheJournalIsReplacedByOneRecovery) {
    auto session = make("crash");
    EXPECT_TRUE(onMain([&] { return session->disableOutputs(9, kLayout); }));
    // The watcher's end starts the recovering helper, whose own end starts nothing more.
    for (int ends = 0; ends < 3 && onMain([&] { return session->hasWorker(); }); ++ends) awaitEnd(session);
    EXPECT_FALSE(onMain([&] { return session->hasWorker(); }));
    EXPECT_FALSE(onMain([&] { return session->confirmedVirtual().has_value(); }));
    EXPECT_EQ(launches(), "watch;recover;");
    EXPECT_TRUE(onMain([&] { return session->restoreOutputs(); }));
}

TEST_F(ScriptedHelper, NothingStartsWithoutALayoutOrWithAJournalLeftBehind) {
    auto session = make("confirm");
    EXPECT_FALSE(onMain([&] { return session->disableOutputs(9, {}); }));
    EXPECT_TRUE(onMain([&] { return session->restoreOutputs(); }));  // nothing tracked, nothing pending
    std::ofstream(tmp / "journal") << "";
    EXPECT_FALSE(onMain([&] { return session->disableOutputs(9, kLayout); }));
    EXPECT_EQ(launches(), "");

    // The left-over journal gets a recovering helper; the first look finds it still working.
    EXPECT_FALSE(onMain([&] { return session->restoreOutputs(); }));
    go();
    awaitEnd(session);
    EXPECT_TRUE(onMain([&] { return session->restoreOutputs(); }));
    EXPECT_FALSE(onMain([&] { return session->hasWorker(); }));
    EXPECT_EQ(launches(), "recover;");
}

TEST_F(ScriptedHelper, MissingHelperNeverReportsTheOutputsBack) {
    DisplayOutputSession::Environment env;
    env.helperPath = tmp / "no-such-helper";
    env.bundleID = kBundle;
    env.mainQueue = main;
    env.pending = [](const std::string&) { return true; };
    auto session = DisplayOutputSession::create(env);
    EXPECT_FALSE(onMain([&] { session->startRecoveryIfPending(); return session->hasWorker(); }));
    EXPECT_FALSE(onMain([&] { return session->restoreOutputs(); }));
}

// The real helper, as the agent starts it, on the simulated two screens plus our virtual display.
TEST(DisplayOutputSessionWithHelper, SwitchesOffAndBringsBackThroughTheJournal) {
    TempDir tmp;
    const std::string displaysFile = tmp / "displays.json";
    ASSERT_TRUE(AtomicFile::write(displaysFile, twoScreensAndOurs()->toJSON()));
    auto displays = [&] { return SimulatedDisplays::fromJSON(*AtomicFile::read(displaysFile)).value(); };
    const auto driver = SimulatedOutputDriver::fileBacked(displaysFile);
    auto main = DispatchQueue::create("test.main");

    DisplayOutputSession::Environment env;
    env.helperPath = ORVANE_WATCHDOG_PATH;
    env.bundleID = kBundle;
    env.mainQueue = main;
    const std::string data = tmp / "data";
    env.pending = [&](const std::string& bundle) {
        return std::filesystem::exists(data + "/" + bundle + "/" + OutputJournal::kFileName);
    };
    env.ownsOnlyActiveDisplay = [&](uint32_t id) { return OutputWatchdog::ownsOnlyActiveDisplay(id, driver); };
    env.hasVisibleOwnedMain = [&](const std::string& bundle) {
        return OutputWatchdog::hasVisibleOwnedMain(bundle, data, driver);
    };
    env.helperEnvironment = {{"XDG_DATA_HOME", data}, {"ORVANE_TEST_SIMULATED_OUTPUTS", displaysFile}};
    auto session = DisplayOutputSession::create(env);

    bool off = false;
    main->sync([&] { off = session->disableOutputs(9, kLayout); });
    ASSERT_TRUE(off);
    EXPECT_EQ(displays().activeEntries().size(), 1u);
    EXPECT_TRUE(env.pending(kBundle));
    main->sync([&] { off = session->disableOutputs(9, kLayout); });
    EXPECT_TRUE(off);

    bool back = false;
    main->sync([&] {
        back = session->restoreOutputs();
        if (!back && session->awaitWorkerExit(10000)) back = session->restoreOutputs();
    });
    EXPECT_TRUE(back);
    const auto after = displays();
    EXPECT_EQ(after.activeEntries().size(), 3u);
    EXPECT_EQ(after.main, 1u);
    EXPECT_FALSE(env.pending(kBundle));
}

// The guard of our virtual display, as the agent starts it: it holds nothing of the agent's but its
// three standard descriptors, and a release leaves the displays as the agent left them.
TEST(DisplayOutputSessionWithHelper, GuardHoldsOnlyItsOwnDescriptorsAndEndsOnRelease) {
    TempDir tmp;
    const std::string displaysFile = tmp / "displays.json";
    ASSERT_TRUE(AtomicFile::write(displaysFile, twoScreensAndOurs()->toJSON()));
    auto main = DispatchQueue::create("test.main");
    const std::string data = tmp / "data";
    const std::string guardJournal = data + "/" + kBundle + "/" + OutputJournal::kDisplayFileName;

    DisplayOutputSession::Environment env;
    env.helperPath = ORVANE_WATCHDOG_PATH;
    env.bundleID = kBundle;
    env.mainQueue = main;
    env.helperEnvironment = {{"XDG_DATA_HOME", data}, {"ORVANE_TEST_SIMULATED_OUTPUTS", displaysFile}};
    auto session = DisplayOutputSession::create(env);

    // What the agent holds open without close-on-exec: a listening socket, as a library may leave it.
    const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::listen(leaked, 1), 0);

    bool guarded = false;
    int pid = -1;
    main->sync([&] {
        guarded = session->guardVirtualDisplay(9, kLayout);
        pid = session->guardProcessID();
    });
    ::close(leaked);
    ASSERT_TRUE(guarded);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(std::filesystem::exists(guardJournal));

    std::set<int> standard;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (fd <= 2) {
            standard.insert(fd);
            continue;
        }
        // Beyond 0-2 only what the helper opened itself: its journal lock.
        EXPECT_EQ(target.rfind(data + "/", 0), 0u) << "descriptor " << fd << " -> " << target;
    }
    EXPECT_EQ(standard, (std::set<int>{0, 1, 2}));

    main->sync([&] { session->releaseVirtualDisplayGuard(); });
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0 && std::filesystem::exists(guardJournal); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_FALSE(std::filesystem::exists(guardJournal));
    auto after = SimulatedDisplays::fromJSON(*AtomicFile::read(displaysFile)).value();
    EXPECT_EQ(after.activeEntries().size(), 3u);
    EXPECT_NE(after.find(9), nullptr);
}
