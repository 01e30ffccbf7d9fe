#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/AppDelegate.h"
#include "Platform/Core/CredentialStore.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using CallLog = std::vector<std::string>;

class RecordingWindow : public MainWindowPresenter {
public:
    explicit RecordingWindow(CallLog& log) : log_(log) {}
    void show(std::optional<MainSection> section) override {
        visible = true;
        log_.push_back("window.show:" + std::to_string(section ? int(*section) : -1));
    }
    bool isVisible() const override { return visible; }
    void setVisibilityChanged(std::function<void()>) override {}
    bool visible = false;

private:
    CallLog& log_;
};

class FakeUI : public ShellUI {
public:
    explicit FakeUI(CallLog& log) : log_(log) {}
    bool setupStatusItem(StatusItemActions a) override {
        actions = std::move(a);
        log_.push_back("statusItem");
        return hasTray;
    }
    void setStatusTitle(const std::string& t) override { title = t; }
    bool isPopoverShown() const override { return popover; }
    void showPopover() override { popover = true; }
    void closePopover() override {
        popover = false;
        log_.push_back("popover.close");
    }
    void installMainMenu(const std::vector<MainMenu::Menu>& m) override {
        menus = m;
        log_.push_back("menu");
    }
    MainWindowPresenter& prepareMainWindow() override {
        if (!window) {
            window = std::make_unique<RecordingWindow>(log_);
            log_.push_back("window.create");
        }
        return *window;
    }
    bool hasMainWindow() const override { return window != nullptr; }
    void chooseFiles(std::function<void(std::vector<std::string>)> done) override { chooser = std::move(done); }
    void inform(const std::string& t, const std::string& text) override { informed.push_back(t + ": " + text); }
    void showAbout() override {}

    bool hasTray = true;
    StatusItemActions actions;
    std::string title;
    bool popover = false;
    std::vector<MainMenu::Menu> menus;
    std::unique_ptr<RecordingWindow> window;
    std::function<void(std::vector<std::string>)> chooser;
    std::vector<std::string> informed;

private:
    CallLog& log_;
};

// The display side as a script: restore answers per call, whether a virtual display exists, when
// the helper has taken over.
class ScriptedDisplays : public ShellDisplayHooks {
public:
    explicit ScriptedDisplays(CallLog& log) : log_(log) {}
    void recoverHelperIfPending() override { log_.push_back("helperRecovery"); }
    void recoverDisplayStateOnLaunch() override { log_.push_back("displayRecovery"); }
    void installHostHooks() override { log_.push_back("displayHooks"); }
    void setLocalVirtualDisplay(bool on) override { log_.push_back(std::string("virtual:") + (on ? "on" : "off")); }
    void syncCurtain() override { log_.push_back("syncCurtain"); }
    void sessionActive(bool active, bool manageDisplay) override {
        if (manageDisplay) log_.push_back(active ? "sessionDidBegin" : "sessionDidEnd");
    }
    void markTerminating() override { log_.push_back("terminating"); }
    bool restoreOutputs() override {
        log_.push_back("restore");
        return ++restores > failingRestores;
    }
    bool hasVirtualDisplay() const override { return virtualDisplay; }
    bool helperHasTakenOver() const override {
        if (clock) takeoverAskedAt.push_back(clock());
        return helperTakenOver;
    }
    void stopObservingScreens() override { log_.push_back("stopObserving"); }
    void cancelPendingVirtualMutation() override { log_.push_back("cancelMutation"); }
    void hideCurtain() override { log_.push_back("hideCurtain"); }
    void endFullscreenLease() override { log_.push_back("endLease"); }
    void cancelRestoreMainWork() override { log_.push_back("cancelRestoreMain"); }
    void restoreArrangementOnTermination() override { log_.push_back("restoreArrangement"); }

    int failingRestores = 0;  // restore() answers false this many times first
    int restores = 0;
    bool virtualDisplay = false;
    bool helperTakenOver = false;
    std::function<double()> clock;  // when set, the times the helper's take-over is asked are kept
    mutable std::vector<double> takeoverAskedAt;

private:
    CallLog& log_;
};

class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateTest() {
        char tmpl[] = "/tmp/orvane-shell-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::setenv("ORVANE_CREDENTIALS_DIR", (dir_ + "/credentials").c_str(), 1);
        defaults = std::make_unique<UserDefaults>(dir_ + "/defaults.json");
        defaults->setString("app.languageOverride", "en");
        L10n::setSources({defaults.get(), [](const std::string&) { return std::optional<std::string>(); }});
        ui = std::make_shared<FakeUI>(log);
        displays = std::make_shared<ScriptedDisplays>(log);
    }
    ~AppDelegateTest() override {
        delegate.reset();
        StatusBarUI::setSetProgressText(nullptr);
        VirtualDisplayControl::setSetSessionActive(nullptr);
        L10n::setSources({});
        std::filesystem::remove_all(dir_);
    }

    AppDelegate::Environment environment() {
        AppDelegate::Environment e;
        e.mainQueue = main;
        e.backgroundQueue = loop.makeQueue("background");
        e.defaults = defaults.get();
        e.makePairingCode = [] { return std::optional<std::string>("123456"); };
        e.startDiagnostics = [this] { log.push_back("diagnostics"); };
        e.usageLaunched = [this] { log.push_back("usageLaunched"); };
        e.usageTerminate = [this] { log.push_back("usageFlush"); };
        e.displays = displays;
        e.startServer = [this](const std::string& code, std::function<void(const HostStatus&)> onStatus) {
            log.push_back("server:" + code);
            serverStatus = std::move(onStatus);
            return std::make_shared<int>(0);
        };
        e.hasCurrentSession = [this] { return sessionLive; };
        e.endCurrentSession = [this] { log.push_back("endSession"); };
        e.currentPeerName = [] { return std::string("Studio"); };
        e.currentSessionFileSender = [this]() -> std::function<void(std::vector<std::string>)> {
            if (!sessionLive) return nullptr;
            return [this](std::vector<std::string> paths) { sent = paths; };
        };
        e.trustedDevices = [this] { return devices; };
        e.revokeDevice = [this](const std::string& id) {
            std::erase_if(devices, [&](const auto& d) { return d.id == id; });
        };
        e.lanIPv4 = [] { return std::optional<std::string>(); };
        e.tailscaleIPv4 = [] { return std::optional<std::string>("100.64.0.7"); };
        e.loginItemEnabled = [this] { return loginItem; };
        e.setLoginItem = [this](bool on) { loginItem = on && !refuseLoginItem; };
        e.ui = ui;
        e.quitEventLoop = [this] { log.push_back("quitLoop"); };
        return e;
    }

    void launch(AppDelegate::Environment e) {
        delegate = AppDelegate::create(std::move(e));
        delegate->applicationDidFinishLaunching();
    }
    void launch() { launch(environment()); }
    bool logged(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }

    ManualLoop loop;
    DispatchQueuePtr main = loop.makeQueue("main");
    std::string dir_;
    std::unique_ptr<UserDefaults> defaults;
    CallLog log;
    std::shared_ptr<FakeUI> ui;
    std::shared_ptr<ScriptedDisplays> displays;
    std::shared_ptr<AppDelegate> delegate;
    std::function<void(const HostStatus&)> serverStatus;
    bool sessionLive = false;
    std::vector<std::string> sent;
    std::vector<TrustStore::TrustedDevice> devices{{"A", "Air", 0}, {"B", "Book", 0}};
    bool loginItem = false;
    bool refuseLoginItem = false;
};

}  // namespace

TEST_F(AppDelegateTest, PairingCodeKeptOnlyWithSixCharactersAndOnlyInTheCredentialStore) {
    const auto credential = [] {
        auto bytes = CredentialStore::get("corvex.pairingCode");
        return bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt;
    };
    const auto setCredential = [](const std::optional<std::string>& code) {
        if (code) ASSERT_TRUE(CredentialStore::set("corvex.pairingCode", Bytes(code->begin(), code->end())));
        else CredentialStore::remove("corvex.pairingCode");
    };
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // in the credential store
        std::optional<std::string> legacy;  // in the settings file, as earlier versions kept it
        std::string expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt, "654321"},
        {"six digits kept", "012345", std::nullopt, "012345"},
        {"six characters kept", "abcdef", std::nullopt, "abcdef"},
        {"six non-ASCII digits kept", "١٢٣٤٥٦", std::nullopt, "١٢٣٤٥٦"},
        {"five replaced", "12345", std::nullopt, "654321"},
        {"seven replaced", "1234567", std::nullopt, "654321"},
        {"an earlier version's code moves over", std::nullopt, "246810", "246810"},
        {"an earlier version's short code is replaced", std::nullopt, "2468", "654321"},
        {"the stored code wins over a leftover", "135790", "246810", "135790"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setCredential(c.stored);
        if (c.legacy) defaults->setString("corvex.pairingCode", *c.legacy);
        else defaults->remove("corvex.pairingCode");
        EXPECT_EQ(AppDelegate::loadPairingCode(*defaults, [] { return std::optional<std::string>("654321"); }),
                  c.expected);
        EXPECT_EQ(credential(), c.expected);
        EXPECT_FALSE(defaults->contains("corvex.pairingCode")) << "the code stays out of the settings file";
        std::ifstream file(dir_ + "/defaults.json");
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_EQ(text.str().find(c.expected), std::string::npos) << text.str();
    }
    // No random source: no code, nothing stored.
    setCredential(std::nullopt);
    defaults->remove("corvex.pairingCode");
    EXPECT_EQ(AppDelegate::loadPairingCode(*defaults, [] { return std::optional<std::string>(); }), "");
    EXPECT_FALSE(credential());
    EXPECT_FALSE(defaults->contains("corvex.pairingCode"));
}

TEST_F(AppDelegateTest, PairingCodeStaysInTheSettingsFileWhenTheCredentialStoreCannotBeWritten) {
    // A file where the credential folder should be: nothing can be written there.
    std::ofstream(dir_ + "/blocked") << "x";
    ::setenv("ORVANE_CREDENTIALS_DIR", (dir_ + "/blocked/credentials").c_str(), 1);
    defaults->setString("corvex.pairingCode", "246810");
    EXPECT_EQ(AppDelegate::loadPairingCode(*defaults, [] { return std::optional<std::string>("654321"); }), "246810");
    EXPECT_EQ(defaults->string("corvex.pairingCode"), "246810") << "the only copy is never dropped";
    defaults->remove("corvex.pairingCode");
    EXPECT_EQ(AppDelegate::loadPairingCode(*defaults, [] { return std::optional<std::string>("654321"); }), "654321");
    EXPECT_EQ(defaults->string("corvex.pairingCode"), "654321") << "a new code survives the next start";
}

TEST_F(AppDelegateTest, LaunchStartsEverythingInOrderAndShowsTheWindowAfterwards) {
    launch();
    const CallLog expected = {"diagnostics", "usageLaunched", "helperRecovery", "displayRecovery",
                          "server:123456", "displayHooks", "statusItem", "menu"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(delegate->panelState().pairingCode(), "123456");
    EXPECT_FALSE(ui->hasMainWindow());

    loop.runReady();
    EXPECT_TRUE(logged("window.show:-1"));
    EXPECT_EQ(delegate->panelState().lanIP(), "Unknown");
    EXPECT_EQ(delegate->panelState().tailscaleIP(), "100.64.0.7");
    EXPECT_EQ(delegate->panelState().trustedDevices().size(), 2u);

    // Status lines reach the panel through the main queue, from whatever queue sent them.
    serverStatus({"监听失败：%@", "EADDRINUSE 98"});
    EXPECT_EQ(delegate->panelState().currentStatus().key, "等待连接…");
    loop.runReady();
    EXPECT_EQ(delegate->panelState().currentStatus().key, "监听失败：%@");
}

// Someone guessing the pairing code pauses new pairings: the tray and the panel keep saying so
// whatever status lines come meanwhile (the attacker chooses those), until the listener says pairing
// is open again.
TEST_F(AppDelegateTest, PausedPairingStaysInSightWhateverStatusLinesFollow) {
    launch();
    loop.runReady();
    const HostStatus guessing{HostStatus::codeGuessingKey, std::string("198.51.100.30"), 30};
    const std::string pauseText = "Someone is guessing the pairing code: 30 wrong codes within an hour, the latest from "
                                  "198.51.100.30. New pairings are paused";
    serverStatus(guessing);
    loop.runReady();
    for (const HostStatus& next : {HostStatus{"已拒绝：%@ 失败过多，暂时锁定", std::string("198.51.100.31")},
                                   HostStatus{"等待连接…", std::nullopt}}) {
        SCOPED_TRACE(next.key);
        serverStatus(next);
        loop.runReady();
        EXPECT_EQ(ui->title, " — " + pauseText);
        EXPECT_EQ(delegate->panelState().pairingPauseText(), pauseText);
        EXPECT_EQ(delegate->panelState().currentStatus(), next);
    }
    serverStatus({HostStatus::pairingResumedKey, std::nullopt});
    loop.runReady();
    EXPECT_EQ(ui->title, "");
    EXPECT_FALSE(delegate->panelState().pairingPause());
    EXPECT_EQ(delegate->panelState().currentStatus().key, "等待连接…");
}

TEST_F(AppDelegateTest, LoginStartPreparesTheWindowHiddenTwoSecondsLater) {
    auto e = environment();
    e.launchedAsLoginItem = true;
    loginItem = true;
    launch(std::move(e));
    loop.advance(1.9);
    EXPECT_FALSE(ui->hasMainWindow());
    loop.advance(0.2);
    ASSERT_TRUE(ui->hasMainWindow());
    EXPECT_FALSE(ui->window->isVisible());
    EXPECT_TRUE(delegate->panelState().launchAtLogin());
    EXPECT_EQ(delegate->panelState().trustedDevices().size(), 2u);
}

TEST_F(AppDelegateTest, LoginStartWithoutAStatusAreaShowsTheWindow) {
    ui->hasTray = false;
    auto e = environment();
    e.launchedAsLoginItem = true;
    launch(std::move(e));
    loop.runReady();
    ASSERT_TRUE(ui->hasMainWindow());
    EXPECT_TRUE(ui->window->isVisible());
}

TEST_F(AppDelegateTest, TheDesktopIsProbedAgainOnlyWhileTheMainWindowIsOpen) {
    bool xtest = false;
    auto e = environment();
    e.probeReadiness = [&] {
        HostReadiness found;
        found.xtest = xtest;
        return found;
    };
    e.launchedAsLoginItem = true;
    loginItem = true;
    launch(std::move(e));
    loop.advance(5);
    ASSERT_TRUE(ui->hasMainWindow());
    ASSERT_FALSE(ui->window->isVisible());
    EXPECT_EQ(loop.pending(), 0u) << "nothing is scheduled while the program sits hidden";

    // Opened, the window follows a change of the desktop within two seconds.
    delegate->showMainWindow(std::nullopt);
    loop.runReady();
    xtest = true;
    loop.advance(2.1);
    EXPECT_TRUE(delegate->panelState().readiness().xtest);

    // Closed again, the probing stops after its next turn.
    ui->window->visible = false;
    loop.advance(2.1);
    EXPECT_EQ(loop.pending(), 0u);
    xtest = false;
    loop.advance(10);
    EXPECT_TRUE(delegate->panelState().readiness().xtest) << "not probed while closed";
    delegate->showMainWindow(std::nullopt);
    loop.advance(2.1);
    EXPECT_FALSE(delegate->panelState().readiness().xtest) << "probed again once reopened";
}

TEST_F(AppDelegateTest, SessionHookAndTheDisplaySwitch) {
    launch();
    loop.runReady();
    auto& panel = delegate->panelState();
    ASSERT_TRUE(VirtualDisplayControl::setSessionActive(true, true));
    EXPECT_TRUE(panel.connected());
    EXPECT_EQ(panel.controllerName(), "Studio");
    EXPECT_TRUE(logged("sessionDidBegin"));
    displays->virtualDisplayChanged(true);
    EXPECT_TRUE(panel.virtualDisplayOn());

    // On during a session: refused, nothing stored, no curtain change.
    panel.onToggleDisconnectLocalDisplays(true);
    EXPECT_FALSE(panel.disconnectLocalDisplays());
    EXPECT_FALSE(defaults->contains("host.disconnectDisplaysDuringRemoteControl"));
    EXPECT_FALSE(logged("syncCurtain"));
    // Off is always accepted.
    panel.onToggleDisconnectLocalDisplays(false);
    EXPECT_EQ(defaults->boolean("host.disconnectDisplaysDuringRemoteControl"), false);
    EXPECT_TRUE(logged("syncCurtain"));

    VirtualDisplayControl::setSessionActive(false, false);
    EXPECT_FALSE(panel.connected());
    EXPECT_FALSE(panel.controllerName());
    EXPECT_FALSE(logged("sessionDidEnd"));
    panel.onToggleDisconnectLocalDisplays(true);
    EXPECT_TRUE(panel.disconnectLocalDisplays());
}

TEST_F(AppDelegateTest, PanelActions) {
    launch();
    loop.runReady();
    auto& panel = delegate->panelState();

    // Sending files without a controller says so instead of opening the chooser.
    panel.onSendFile();
    EXPECT_EQ(panel.status(), "No device is connected");
    EXPECT_FALSE(ui->chooser);
    sessionLive = true;
    panel.onSendFile();
    ASSERT_TRUE(ui->chooser);
    ui->chooser({});
    EXPECT_TRUE(sent.empty());
    ui->chooser({"/tmp/a", "/tmp/b"});
    EXPECT_EQ(sent, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));

    // A refused login item reads back as off.
    refuseLoginItem = true;
    panel.onToggleLaunchAtLogin(true);
    EXPECT_FALSE(panel.launchAtLogin());
    refuseLoginItem = false;
    panel.onToggleLaunchAtLogin(true);
    EXPECT_TRUE(panel.launchAtLogin());

    panel.onToggleLockOnDisconnect(true);
    EXPECT_TRUE(panel.lockOnDisconnect());
    EXPECT_EQ(defaults->boolean("lockOnDisconnect"), true);

    // A language change rebuilds the menus at once.
    ASSERT_FALSE(ui->menus.empty());
    EXPECT_EQ(ui->menus[1].title, "File");
    panel.onSetLanguage("de");
    EXPECT_EQ(panel.languageOverride(), "de");
    EXPECT_EQ(ui->menus[1].title, "Ablage");
    EXPECT_EQ(defaults->string("app.languageOverride"), "de");

    // Revoking still reaches the trust store when the delegate is already gone.
    auto revoke = panel.onRevokeDevice;
    panel.onRevokeDevice("A");
    EXPECT_EQ(panel.trustedDevices().size(), 1u);
    delegate.reset();
    revoke("B");
    EXPECT_TRUE(devices.empty());
}

// What the desktop offers the host is probed off the main queue at launch and whenever a page asks, and
// the panel shows the answer; a probe still out is not started a second time.
TEST_F(AppDelegateTest, TheDesktopIsProbedAtLaunchAndWhenAskedOffTheMainQueue) {
    auto e = environment();
    int probes = 0;
    HostReadiness found;
    found.xtest = false;
    e.probeReadiness = [&] {
        ++probes;
        return found;
    };
    launch(std::move(e));
    EXPECT_EQ(probes, 0);
    loop.runReady();
    EXPECT_GE(probes, 1);
    EXPECT_EQ(delegate->panelState().readiness(), found);

    auto& panel = delegate->panelState();
    found = HostReadiness{};
    found.soundServer = false;
    const int before = probes;
    panel.onCheckReadiness();
    panel.onCheckReadiness();
    EXPECT_FALSE(panel.readiness().xtest);
    loop.runReady();
    EXPECT_EQ(probes, before + 1);
    EXPECT_EQ(panel.readiness(), found);
}

TEST_F(AppDelegateTest, StatusTitleAndUpdateAnnouncements) {
    Updater::Delegate updaterDelegate;
    auto e = environment();
    e.makeUpdater = [&](Updater::Delegate d) {
        updaterDelegate = std::move(d);
        Updater::Configuration c;
        c.feedURL = "https://example.org/feed.json";
        c.mainQueue = main;
        c.defaults = defaults.get();
        c.fetch = [](const std::string&, std::function<void(Updater::FetchResult)>) {};
        return Updater::create(std::move(c), {});
    };
    launch(std::move(e));
    loop.runReady();
    EXPECT_TRUE(delegate->hasUpdater());
    EXPECT_TRUE(delegate->panelState().onCheckForUpdates);
    EXPECT_EQ(ui->title, "");

    delegate->updaterWillShowUpdate({"1.5", "140", ""}, false);
    EXPECT_EQ(delegate->panelState().availableVersion(), "1.5 (140)");
    EXPECT_EQ(ui->title, " \u2B06\uFE0E");
    // Progress wins over the marker, which comes back when the progress ends.
    StatusBarUI::setProgressText(std::string("a.zip 40%"));
    EXPECT_EQ(ui->title, " a.zip 40%");
    StatusBarUI::setProgressText(std::nullopt);
    EXPECT_EQ(ui->title, " \u2B06\uFE0E");
    delegate->updaterDidFinishUpdateSession();
    EXPECT_FALSE(delegate->panelState().availableVersion());
    EXPECT_EQ(ui->title, "");

    // A requested check answers in a dialog and sets no marker.
    delegate->updaterWillShowUpdate({"1.5", "140", "https://example.org/1.5"}, true);
    EXPECT_FALSE(delegate->panelState().availableVersion());
    ASSERT_EQ(ui->informed.size(), 1u);
    EXPECT_NE(ui->informed[0].find("https://example.org/1.5"), std::string::npos);
    // A check that could not read the feed says why instead of showing the running version.
    updaterDelegate.checkFailed("HTTP 503");
    ASSERT_EQ(ui->informed.size(), 2u);
    EXPECT_NE(ui->informed[1].find("HTTP 503"), std::string::npos);

    // Checking from the popover closes it first.
    ui->popover = true;
    delegate->panelState().onCheckForUpdates();
    EXPECT_FALSE(ui->popover);
    const bool hasCheckItem = std::any_of(ui->menus[0].items.begin(), ui->menus[0].items.end(),
                                          [](const auto& i) { return i.action == MainMenu::Action::checkForUpdates; });
    EXPECT_TRUE(hasCheckItem);
}

TEST_F(AppDelegateTest, WithoutAFeedUpdateControlsStayEmpty) {
    auto e = environment();
    e.makeUpdater = [](Updater::Delegate) -> std::shared_ptr<Updater> { return nullptr; };
    launch(std::move(e));
    auto& panel = delegate->panelState();
    EXPECT_FALSE(panel.onCheckForUpdates);
    EXPECT_FALSE(panel.onSetAutomaticChecks);
    EXPECT_TRUE(panel.automaticChecks());
    for (const auto& item : ui->menus[0].items) EXPECT_NE(item.action, MainMenu::Action::checkForUpdates);
}

TEST_F(AppDelegateTest, PopoverTogglesAndNoTrayKeepsTheProgramRunning) {
    ui->hasTray = false;
    launch();
    loop.runReady();
    EXPECT_TRUE(ui->window && ui->window->isVisible());
    ui->actions.togglePopover();
    EXPECT_TRUE(ui->popover);
    ui->actions.togglePopover();
    EXPECT_FALSE(ui->popover);
    // No status item: no title is set.
    StatusBarUI::setProgressText(std::string("x"));
    EXPECT_EQ(ui->title, "");
}

TEST_F(AppDelegateTest, QuitDecisions) {
    struct Case {
        const char* name;
        int failingRestores;
        bool virtualDisplay;
        bool helperTakenOver;
        double finishesAt;  // seconds after the request
        bool arrangementRestored;
    };
    const Case cases[] = {
        {"outputs on", 0, false, false, 0, true},
        {"outputs off but no virtual display", 100, false, false, 0, false},
        {"outputs back at the first poll", 1, true, false, 1, true},
        {"outputs back first, though the helper took over", 2, true, true, 2, true},
        {"helper takes over from three seconds", 100, true, true, 3, false},
        {"nothing comes back: bounded", 100, true, false, AppDelegate::kQuitDeadline, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        displays = std::make_shared<ScriptedDisplays>(log);
        displays->failingRestores = c.failingRestores;
        displays->virtualDisplay = c.virtualDisplay;
        displays->helperTakenOver = c.helperTakenOver;
        launch();
        loop.runReady();
        log.clear();
        const double start = loop.now();
        displays->clock = [this, start] { return loop.now() - start; };
        delegate->requestQuit();
        delegate->requestQuit();  // a second request while one is pending does nothing
        while (!logged("quitLoop") && loop.now() - start < 60) loop.advance(0.5);
        EXPECT_DOUBLE_EQ(loop.now() - start, c.finishesAt);
        EXPECT_EQ(std::count(log.begin(), log.end(), "quitLoop"), 1);
        EXPECT_EQ(logged("restoreArrangement"), c.arrangementRestored);
        // The final shutdown's order.
        auto at = [&](const char* entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
        EXPECT_LT(at("terminating"), at("usageFlush"));
        EXPECT_LT(at("usageFlush"), at("endSession"));
        EXPECT_LT(at("endSession"), at("stopObserving"));
        EXPECT_LT(at("stopObserving"), at("cancelMutation"));
        EXPECT_LT(at("cancelMutation"), at("hideCurtain"));
        EXPECT_LT(at("hideCurtain"), at("endLease"));
        EXPECT_LT(at("endLease"), at("cancelRestoreMain"));
        EXPECT_LT(at("cancelRestoreMain"), at("quitLoop"));
        // The final shutdown asks for the outputs once more, between the mutation and the curtain.
        const auto finalRestore = std::find(log.rbegin(), log.rend(), "restore").base() - 1 - log.begin();
        EXPECT_LT(at("cancelMutation"), finalRestore);
        EXPECT_LT(finalRestore, at("hideCurtain"));
        // The helper's take-over counts only from the three-second deadline on.
        for (const double asked : displays->takeoverAskedAt) EXPECT_GE(asked, AppDelegate::kHelperTakeoverDelay);
        delegate.reset();
    }
}
