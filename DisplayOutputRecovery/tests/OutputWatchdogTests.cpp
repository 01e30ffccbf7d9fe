#include "DisplayOutputRecovery/OutputJournal.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <unistd.h>

using namespace OutputTestSupport;

namespace {

const std::string kBundle = OutputWatchdog::kAgentBundleID;

// Runs the helper in this process: a pipe as the lifetime token (the test holds the write end, as
// the agent would), status bytes collected in a string, sleeps recorded and never slept.
class WatchdogRun : public ::testing::Test {
public:
    WatchdogRun() : state(twoScreensAndOurs()) {
        EXPECT_EQ(::pipe(token), 0);
        journal = std::make_shared<OutputJournal>(tmp / kBundle);
    }
    ~WatchdogRun() override {
        closeToken();
        ::close(token[0]);
    }

    void closeToken() {
        if (token[1] >= 0) ::close(token[1]);
        token[1] = -1;
    }

    OutputWatchdog::Environment environment() {
        OutputWatchdog::Environment env;
        env.applicationSupport = tmp.path();
        env.makeDriver = [this]() -> std::shared_ptr<OutputDriver> {
            ++driversMade;
            return std::make_shared<SimulatedOutputDriver>(driversMade > 1 && confirmState ? confirmState : state);
        };
        env.input = token[0];
        env.report = [this](char status) {
            statuses.push_back(status);
            if (onStatus) onStatus(status);
        };
        env.sleep = [this](double seconds) {
            sleeps.push_back(seconds);
            if (onSleep) onSleep(sleeps.size());
        };
        return env;
    }

    // A journal an earlier helper left behind.
    void leaveJournal(const OutputRecord& record) {
        std::filesystem::create_directories(journal->directory());
        ASSERT_TRUE(journal->save(record));
    }

    int run(const std::vector<std::string>& arguments) { return OutputWatchdog::run(arguments, environment()); }

    bool journalPresent() const {
        const auto loaded = journal->load();
        return !loaded || loaded.value().has_value();
    }

    TempDir tmp;
    std::shared_ptr<SimulatedDisplays> state;
    std::shared_ptr<SimulatedDisplays> confirmState;  // what confirmation rounds see, when set
    std::shared_ptr<OutputJournal> journal;
    int token[2] = {-1, -1};
    int driversMade = 0;
    std::string statuses;
    std::vector<double> sleeps;
    std::function<void(char)> onStatus;
    std::function<void(size_t)> onSleep;
};

std::vector<double> pacing(size_t count) {
    std::vector<double> out;
    for (size_t i = 1; i <= count; ++i) out.push_back(i < 10 ? 0.1 : 2.0);
    return out;
}

}  // namespace

TEST_F(WatchdogRun, RefusedCommandLinesTouchNothing) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"watch"},
        {"Watch", kBundle},
        {"stop", kBundle},
        {"recover", "com.example.agent"},
        {"recover", kBundle + "." + std::string(128 - kBundle.size(), 'x')},  // 129 bytes
        {"recover", kBundle + " x"},
        {"recover", kBundle + "/x"},
        {"recover", kBundle + "\xc3\xa9"},
    };
    for (const auto& arguments : refused) {
        SCOPED_TRACE(arguments.size() > 1 ? arguments[1] : "(short)");
        EXPECT_EQ(run(arguments), OutputWatchdog::kExitRefused);
    }
    EXPECT_EQ(statuses, "");
    EXPECT_EQ(driversMade, 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

    const std::string longest = kBundle + std::string(128 - kBundle.size(), 'x');
    EXPECT_TRUE(OutputWatchdog::isValidBundleID(longest));
    EXPECT_EQ(run({"recover", longest, "ignored"}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "R");
}

TEST_F(WatchdogRun, LockHeldElsewhereGivesFAlone) {
    OutputJournal holder(tmp / kBundle);
    ASSERT_TRUE(holder.lock());
    EXPECT_EQ(run({"watch", kBundle, requestForTwoScreens().toArgument()}), OutputWatchdog::kExitFailed);
    EXPECT_EQ(statuses, "F");
    EXPECT_EQ(state->displayCalls(), 0);
}

TEST_F(WatchdogRun, WatchHoldsUntilTheTokenEndsThenRestores) {
    onStatus = [this](char status) {
        if (status != 'A') return;
        // Confirmed: journal on disk, physical outputs off, ours alone and main.
        EXPECT_TRUE(journalPresent());
        EXPECT_EQ(state->activeEntries().size(), 1u);
        EXPECT_EQ(state->main, 9u);
        closeToken();  // the agent goes away
    };
    EXPECT_EQ(run({"watch", kBundle, requestForTwoScreens().toArgument()}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "AR");
    EXPECT_FALSE(journalPresent());
    EXPECT_EQ(state->activeEntries().size(), 3u);
    EXPECT_EQ(state->main, 1u);
    EXPECT_EQ(sleeps, pacing(1));  // one step puts them back, the next confirms
}

TEST_F(WatchdogRun, UnconfirmedSwitchOffFailsAfterTwentyRoundsAndRestores) {
    // The switch-off went through, but the display system never shows ours as the only main display.
    confirmState = twoScreensAndOurs();
    EXPECT_EQ(run({"watch", kBundle, requestForTwoScreens().toArgument()}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "FR");
    ASSERT_GE(sleeps.size(), 20u);
    EXPECT_EQ(std::vector<double>(sleeps.begin(), sleeps.begin() + 20), std::vector<double>(20, 0.04));
    EXPECT_FALSE(journalPresent());
    EXPECT_EQ(state->activeEntries().size(), 3u);
}

TEST_F(WatchdogRun, AgentLeavingDuringConfirmationEndsItAtOnce) {
    confirmState = twoScreensAndOurs();  // never confirms
    onSleep = [this](size_t count) {
        if (count == 3) closeToken();
    };
    EXPECT_EQ(run({"watch", kBundle, requestForTwoScreens().toArgument()}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "FR");
    ASSERT_GE(sleeps.size(), 3u);
    EXPECT_EQ(std::vector<double>(sleeps.begin(), sleeps.begin() + 3), std::vector<double>(3, 0.04));
    EXPECT_NE(sleeps[3], 0.04);  // no fourth confirmation round
    EXPECT_EQ(state->activeEntries().size(), 3u);
}

TEST_F(WatchdogRun, WatchFailuresReportFThenRestore) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::function<void(WatchdogRun&)> setUp;
        int turnOffCalls;
    };
    const std::string good = requestForTwoScreens().toArgument();
    const Case cases[] = {
        {"no request", {"watch", kBundle}, nullptr, 0},
        {"not base64", {"watch", kBundle, "not base64!"}, nullptr, 0},
        {"not a request", {"watch", kBundle, "eyJ2aXJ0dWFsSUQiOjF9"}, nullptr, 0},
        {"token already closed", {"watch", kBundle, good}, [](WatchdogRun& t) { t.closeToken(); }, 0},
        {"displays not as requested", {"watch", kBundle, good},
         [](WatchdogRun& t) { t.state->displays[1].entry.mirrored = true; }, 0},
        {"switch-off refused", {"watch", kBundle, good},
         [](WatchdogRun& t) { t.state->failConfiguration = -3; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogRun& t = *this;
        t.state = twoScreensAndOurs();
        t.statuses.clear();
        if (token[1] < 0) {
            ::close(token[0]);
            ASSERT_EQ(::pipe(token), 0);
        }
        if (c.setUp) c.setUp(t);
        EXPECT_EQ(run(c.arguments), OutputWatchdog::kExitRestored);
        EXPECT_EQ(statuses, "FR");
        EXPECT_EQ(state->turnOffCalls, c.turnOffCalls);
        EXPECT_FALSE(journalPresent());
    }
}

TEST_F(WatchdogRun, WatchWithAJournalLeftBehindRestoresItInstead) {
    // An earlier helper died with the outputs off.
    state->find(1)->active = false;
    state->find(2)->active = false;
    state->find(9)->entry.bounds.x = 0;
    state->main = 9;
    leaveJournal(recordForTwoScreens());
    EXPECT_EQ(run({"watch", kBundle, requestForTwoScreens().toArgument()}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "FR");
    EXPECT_EQ(state->turnOffCalls, 0);
    EXPECT_EQ(state->activeEntries().size(), 3u);
    EXPECT_EQ(state->main, 1u);
}

// --- the guard of our virtual display ---------------------------------------------------------------

namespace {

// The guard's journal, beside the switch-off journal.
OutputJournal guardJournal(const TempDir& tmp) {
    return OutputJournal(tmp / kBundle, OutputJournal::kDisplayFileName, OutputJournal::kDisplayLockName);
}

bool guardJournalPresent(const TempDir& tmp) {
    const auto loaded = guardJournal(tmp).load();
    return !loaded || loaded.value().has_value();
}

// What the session did to the displays while the agent lived: ours (still held by the agent) made
// main at the origin, A and B moved to its right.
void sessionArrangement(SimulatedDisplays& state) {
    state.find(9)->held = true;
    state.find(9)->entry.bounds.x = 0;
    state.find(1)->entry.bounds.x = 2560;
    state.find(2)->entry.bounds.x = 4480;
    state.main = 9;
}

}  // namespace

TEST_F(WatchdogRun, GuardReleasedByTheAgentDropsItsJournalAndChangesNothing) {
    onStatus = [this](char status) {
        if (status != 'A') return;
        EXPECT_TRUE(guardJournalPresent(tmp));
        sessionArrangement(*state);
        // The agent removed its display itself and says so before letting go.
        state->displays.pop_back();
        const char release = OutputWatchdog::kGuardRelease;
        EXPECT_EQ(::write(token[1], &release, 1), 1);
        closeToken();
    };
    const auto before = state->activeEntries();
    EXPECT_EQ(run({"guard", kBundle, requestForTwoScreens().toArgument()}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "AR");
    EXPECT_FALSE(guardJournalPresent(tmp));
    EXPECT_EQ(state->removeLeftoversCalls, 0);
    EXPECT_EQ(state->restoreOriginsCalls, 0);
    EXPECT_EQ(state->find(1)->entry.bounds.x, 2560);  // the agent's own restore is left alone
}

TEST_F(WatchdogRun, GuardOfAnAgentThatDiedRemovesOurDisplayAndPutsTheArrangementBack) {
    onStatus = [this](char status) {
        if (status != 'A') return;
        sessionArrangement(*state);
        closeToken();  // killed: no release byte
    };
    // The server notices the dead agent's connection a moment later: until then its display is held.
    onSleep = [this](size_t count) {
        if (count == 2) state->find(9)->held = false;
    };
    EXPECT_EQ(run({"guard", kBundle, requestForTwoScreens().toArgument()}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "AR");
    ASSERT_EQ(state->activeEntries().size(), 2u);
    EXPECT_EQ(state->find(9), nullptr);
    EXPECT_EQ(state->find(1)->entry.bounds.origin(), (OutputPoint{0, 0}));
    EXPECT_EQ(state->find(2)->entry.bounds.origin(), (OutputPoint{1920, 0}));
    EXPECT_EQ(state->main, 1u);
    EXPECT_FALSE(guardJournalPresent(tmp));
    ASSERT_GE(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0], 0.05);  // quick looks while the server catches up
}

TEST_F(WatchdogRun, GuardWaitsForTheOutputsToComeBackBeforeRemovingOurDisplay) {
    onStatus = [this](char status) {
        if (status != 'A') return;
        sessionArrangement(*state);
        state->find(9)->held = false;
        // The outputs are off under the switch-off journal, which another helper is restoring.
        leaveJournal(recordForTwoScreens());
        closeToken();
    };
    onSleep = [this](size_t count) {
        if (count > 5) return;
        EXPECT_EQ(state->removeLeftoversCalls, 0) << "our display went while the outputs were still off";
        if (count == 5) {
            EXPECT_TRUE(journal->clear());
        }
    };
    EXPECT_EQ(run({"guard", kBundle, requestForTwoScreens().toArgument()}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "AR");
    EXPECT_EQ(state->find(9), nullptr);
    EXPECT_EQ(state->main, 1u);
}

TEST_F(WatchdogRun, GuardGivesUpOnADisplayStillHeldAndKeepsItsJournalForTheNextStart) {
    onStatus = [this](char status) {
        if (status != 'A') return;
        sessionArrangement(*state);
        closeToken();  // the token went, but the process holding our display lives on
    };
    EXPECT_EQ(run({"guard", kBundle, requestForTwoScreens().toArgument()}), OutputWatchdog::kExitFailed);
    EXPECT_EQ(statuses, "AF");
    EXPECT_NE(state->find(9), nullptr);
    EXPECT_EQ(state->restoreOriginsCalls, 0);
    EXPECT_TRUE(guardJournalPresent(tmp));
    const double waited = std::accumulate(sleeps.begin(), sleeps.end(), 0.0);
    EXPECT_GT(waited, 20.0);
    EXPECT_LT(waited, 60.0);

    // The next start: its process gone, a recovering helper finishes from the journal alone.
    state->find(9)->held = false;
    statuses.clear();
    EXPECT_EQ(run({"recover-display", kBundle}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "R");
    EXPECT_EQ(state->find(9), nullptr);
    EXPECT_EQ(state->find(1)->entry.bounds.origin(), (OutputPoint{0, 0}));
    EXPECT_EQ(state->main, 1u);
    EXPECT_FALSE(guardJournalPresent(tmp));

    // Nothing left to do: it ends at once without touching the displays.
    const int calls = state->displayCalls();
    statuses.clear();
    EXPECT_EQ(run({"recover-display", kBundle}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "R");
    EXPECT_EQ(state->displayCalls(), calls);
}

TEST_F(WatchdogRun, GuardRefusesWhatItCannotRecord) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::function<void(WatchdogRun&)> setUp;
        int exitStatus;
        const char* statuses;
    };
    const std::string good = requestForTwoScreens().toArgument();
    const Case cases[] = {
        {"no request", {"guard", kBundle}, nullptr, OutputWatchdog::kExitRefused, ""},
        {"not a request", {"guard", kBundle, "eyJ2aXJ0dWFsSUQiOjF9"}, nullptr, OutputWatchdog::kExitFailed, "F"},
        {"displays not as requested", {"guard", kBundle, good},
         [](WatchdogRun& t) { t.state->displays[1].entry.mirrored = true; }, OutputWatchdog::kExitFailed, "F"},
        {"an earlier guard's journal is left", {"guard", kBundle, good},
         [](WatchdogRun& t) {
             std::filesystem::create_directories(t.tmp / kBundle);
             ASSERT_TRUE(guardJournal(t.tmp).save(recordForTwoScreens()));
         },
         OutputWatchdog::kExitFailed, "F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = twoScreensAndOurs();
        statuses.clear();
        if (c.setUp) c.setUp(*this);
        EXPECT_EQ(run(c.arguments), c.exitStatus);
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(state->activeEntries().size(), 3u);
        EXPECT_EQ(state->removeLeftoversCalls, 0);
    }
}

TEST_F(WatchdogRun, RecoverPacesItsRoundsAndWritesAtMostOneH) {
    // Outputs off; B is unplugged until the 12th pause, so A comes back as main long before B.
    state->find(1)->active = false;
    state->find(9)->entry.bounds.x = 0;
    state->main = 9;
    SimulatedDisplays::Display unplugged = *state->find(2);
    unplugged.active = false;
    state->displays.erase(state->displays.begin() + 1);
    leaveJournal(recordForTwoScreens());
    onSleep = [&](size_t count) {
        if (count == 12) state->displays.push_back(unplugged);
    };
    EXPECT_EQ(run({"recover", kBundle}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "HR");
    EXPECT_EQ(sleeps, pacing(sleeps.size()));
    EXPECT_GE(sleeps.size(), 13u);
    EXPECT_FALSE(journalPresent());
}

TEST_F(WatchdogRun, RecoverEndsForAnEarlierBootAndWaitsOutAnUnknownOne) {
    OutputRecord earlier = recordForTwoScreens();
    earlier.boot = "11111111-2222-4333-8444-555555555555";
    leaveJournal(earlier);
    EXPECT_EQ(run({"recover", kBundle}), OutputWatchdog::kExitRestored);
    EXPECT_EQ(statuses, "R");
    EXPECT_FALSE(journalPresent());
    EXPECT_EQ(state->displayCalls(), 0);

    // Boot identity unreadable: keep polling while the journal stays, no "H"; a journal that stops
    // loading ends the helper with status 1 and no final byte.
    statuses.clear();
    state->boot.clear();
    leaveJournal(recordForTwoScreens());
    onSleep = [&](size_t count) {
        if (count == 11) std::ofstream(journal->file()) << "{";
    };
    EXPECT_EQ(run({"recover", kBundle}), OutputWatchdog::kExitFailed);
    EXPECT_EQ(statuses, "");
    EXPECT_EQ(sleeps, pacing(11));
}

class OutputQueries : public ::testing::Test {
protected:
    OutputQueries() : state(twoScreensAndOurs()) {
        if (const char* old = std::getenv("XDG_DATA_HOME")) savedDataHome = old;
        ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    }
    ~OutputQueries() override {
        if (savedDataHome) {
            ::setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }
    OutputDriverFactory factory() {
        return [this] { return std::make_shared<SimulatedOutputDriver>(state); };
    }
    bool visibleMain() { return OutputWatchdog::hasVisibleOwnedMain(kBundle, tmp.path(), factory()); }

    TempDir tmp;
    std::optional<std::string> savedDataHome;
    std::shared_ptr<SimulatedDisplays> state;
};

TEST_F(OutputQueries, LayoutSnapshotOnlyOfRecordableLayouts) {
    state->displays.pop_back();  // ours not created yet
    EXPECT_EQ(OutputWatchdog::physicalLayoutSnapshot(factory()),
              (std::map<std::string, OutputPoint>{{kUUIDA, {0, 0}}, {kUUIDB, {1920, 0}}}));

    struct Case {
        const char* name;
        std::function<void(SimulatedDisplays&)> change;
    };
    const Case empty[] = {
        {"ours already active", [](SimulatedDisplays& s) { s.displays.push_back({ours(9, kUUIDV, 3840), true}); }},
        {"a mirror set", [](SimulatedDisplays& s) { s.displays[0].entry.mirrored = s.displays[1].entry.mirrored = true; }},
        {"a network display", [](SimulatedDisplays& s) { s.displays[1].entry.physical = false; }},
        {"no UUID", [](SimulatedDisplays& s) { s.displays[1].entry.uuid = ""; }},
        {"same UUID twice", [](SimulatedDisplays& s) { s.displays[1].entry.uuid = kUUIDA; }},
        {"main not at the origin", [](SimulatedDisplays& s) { s.main = 2; }},
        {"display list fails", [](SimulatedDisplays& s) { s.failActive = 1001; }},
    };
    for (const Case& c : empty) {
        SCOPED_TRACE(c.name);
        auto saved = *state;
        c.change(*state);
        EXPECT_TRUE(OutputWatchdog::physicalLayoutSnapshot(factory()).empty());
        *state = saved;
    }

    state->displays.erase(state->displays.begin() + 1);
    EXPECT_EQ(OutputWatchdog::physicalLayoutSnapshot(factory()).size(), 1u);
}

TEST_F(OutputQueries, OwnsOnlyActiveDisplay) {
    EXPECT_FALSE(OutputWatchdog::ownsOnlyActiveDisplay(9, factory()));  // physical displays still on
    state->find(1)->active = state->find(2)->active = false;
    state->find(9)->entry.bounds.x = 0;
    state->main = 9;
    EXPECT_TRUE(OutputWatchdog::ownsOnlyActiveDisplay(9, factory()));
    EXPECT_FALSE(OutputWatchdog::ownsOnlyActiveDisplay(1, factory()));
    state->main = 0;
    state->find(9)->entry.bounds.x = 100;  // alone but not main
    EXPECT_FALSE(OutputWatchdog::ownsOnlyActiveDisplay(9, factory()));
    state->main = 9;
    state->find(9)->entry.mirrored = true;
    EXPECT_FALSE(OutputWatchdog::ownsOnlyActiveDisplay(9, factory()));
}

TEST_F(OutputQueries, PendingAndVisibleMain) {
    const std::string folder = OutputWatchdog::directory(kBundle);
    EXPECT_EQ(folder, tmp / kBundle);
    EXPECT_FALSE(OutputWatchdog::pending(kBundle));
    EXPECT_FALSE(visibleMain());

    OutputJournal journal(folder);
    ASSERT_TRUE(journal.lock());
    ASSERT_TRUE(journal.save(recordForTwoScreens()));
    EXPECT_TRUE(OutputWatchdog::pending(kBundle));
    EXPECT_TRUE(visibleMain());  // A is main at the origin

    // Partly restored: A main, B still off.
    state->find(2)->active = false;
    EXPECT_TRUE(visibleMain());
    state->main = 9;
    state->find(1)->entry.bounds.x = 2560;
    state->find(9)->entry.bounds.x = 0;
    EXPECT_FALSE(visibleMain());

    state->find(1)->entry.bounds.x = 0;
    state->main = 1;
    OutputRecord earlier = recordForTwoScreens();
    earlier.boot = "11111111-2222-4333-8444-555555555555";
    ASSERT_TRUE(journal.save(earlier));
    EXPECT_TRUE(OutputWatchdog::pending(kBundle));
    EXPECT_FALSE(visibleMain());

    std::ofstream(journal.file()) << "corrupt";
    EXPECT_TRUE(OutputWatchdog::pending(kBundle));
    EXPECT_FALSE(visibleMain());
}
