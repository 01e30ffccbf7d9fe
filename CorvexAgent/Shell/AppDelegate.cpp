#include "CorvexAgent/Shell/AppDelegate.h"

#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/AppVersion.h"
#include "CorvexAgent/Viewer/ViewerCoordinator.h"
#include "Platform/Core/CredentialStore.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/UserDefaults.h"

namespace {
constexpr const char* kPairingCodeKey = "corvex.pairingCode";
constexpr const char* kLockOnDisconnectKey = "lockOnDisconnect";
constexpr const char* kDisconnectDisplaysKey = "host.disconnectDisplaysDuringRemoteControl";
constexpr const char* kNoDeviceStatusKey = "没有已连接的设备";
// A blank, the upwards arrow and the text-presentation selector.
constexpr const char* kUpdateMarker = " \u2B06\uFE0E";
}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(Environment environment) {
    if (!environment.displays) environment.displays = std::make_shared<ShellDisplayHooks>();
    if (!environment.defaults) environment.defaults = &UserDefaults::standard();
    if (!environment.backgroundQueue) environment.backgroundQueue = environment.mainQueue;
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(environment)));
}

AppDelegate::AppDelegate(Environment environment) : env_(std::move(environment)) {
    pairingCode_ = loadPairingCode(*env_.defaults, env_.makePairingCode);
}

AppDelegate::~AppDelegate() {
    if (readinessTimer_) readinessTimer_->cancel();
}

std::string AppDelegate::loadPairingCode(UserDefaults& defaults,
                                         const std::function<std::optional<std::string>()>& makeCode) {
    // Six characters, counted as characters rather than bytes: a code typed on another platform
    // may hold other digits.
    const auto usable = [](const std::string& code) {
        size_t characters = 0;
        for (unsigned char c : code) characters += (c & 0xC0) != 0x80;
        return characters == 6;
    };
    // The code is a secret: it lives in the credential store. Earlier versions kept it in the
    // settings file; such a code moves over once (and leaves that file only when the move worked).
    const auto keep = [&defaults](const std::string& code) {
        if (CredentialStore::set(kPairingCodeKey, Bytes(code.begin(), code.end()))) {
            defaults.remove(kPairingCodeKey);
            return;
        }
        Log::error("Shell", "the credential store cannot be written; the pairing code stays in the settings file");
        defaults.setString(kPairingCodeKey, code);
    };
    if (auto stored = CredentialStore::get(kPairingCodeKey)) {
        std::string code(stored->begin(), stored->end());
        if (usable(code)) {
            if (defaults.contains(kPairingCodeKey)) defaults.remove(kPairingCodeKey);
            return code;
        }
    }
    if (auto legacy = defaults.string(kPairingCodeKey); legacy && usable(*legacy)) {
        keep(*legacy);
        return *legacy;
    }
    auto fresh = makeCode ? makeCode() : std::nullopt;
    if (!fresh) return {};
    keep(*fresh);
    return *fresh;
}

void AppDelegate::applicationDidFinishLaunching() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // 1-2: diagnostics and the usage count of this launch.
    if (env_.startDiagnostics) env_.startDiagnostics();
    if (env_.usageLaunched) env_.usageLaunched();
    // 3-4: the display recovery runs before the listener opens.
    env_.displays->recoverHelperIfPending();
    env_.displays->recoverDisplayStateOnLaunch();
    // 5-6: the listener. Its status lines arrive on the server queue and move to the main queue.
    if (env_.startServer) {
        DispatchQueuePtr main = env_.mainQueue;
        server_ = env_.startServer(pairingCode_, [weak, main](const HostStatus& status) {
            main->async([weak, status] {
                auto self = weak.lock();
                if (!self) return;
                // The pause of new pairings is a state of its own: the status lines that come while it
                // lasts do not hide it.
                if (status.key == HostStatus::codeGuessingKey) {
                    self->panel_.setPairingPause(status);
                } else if (status.key == HostStatus::pairingResumedKey) {
                    self->panel_.setPairingPause(std::nullopt);
                } else {
                    self->panel_.setCurrentStatus(status);
                }
                self->refreshStatusTitle();
            });
        });
    }
    panel_.setPairingCode(pairingCode_);
    // 7-15: the panel's actions, the updater, the readiness probe and the stored switches.
    installPanelCallbacks();
    // 16-18: the hooks through which host sessions reach the shell and the display side.
    installHostHooks();
    // 19: status item and menus.
    statusItemShown_ = env_.ui->setupStatusItem(
        {[weak] {
             if (auto self = weak.lock()) self->togglePopover();
         },
         [weak](MainMenu::Action action) {
             if (auto self = weak.lock()) self->performMenuAction(action);
         },
         [weak] {
             auto self = weak.lock();
             if (!self) return;
             self->statusItemShown_ = true;
             self->refreshStatusTitle();
         }});
    if (!statusItemShown_) {
        Log::info("Shell", "the desktop has no status area yet; the main window stays the way in until one appears");
    }
    refreshStatusTitle();
    setupMainMenu();
    // 20: the activation policy has no counterpart here (no Dock); the windows' own visibility is it.
    // 21: the first window, once launching has returned; a login start only prepares it, unless
    // there is no status item to reach the program by.
    if (env_.launchedAsLoginItem && statusItemShown_) {
        env_.mainQueue->asyncAfter(kLoginItemWindowDelay, [weak] {
            auto self = weak.lock();
            if (!self || self->terminating_) return;
            self->prepareMainWindow();
            self->refreshPanelSnapshot();
        });
    } else {
        env_.mainQueue->async([weak] {
            auto self = weak.lock();
            if (!self || self->terminating_) return;
            self->showMainWindow(std::nullopt);
        });
    }
}

void AppDelegate::installPanelCallbacks() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    panel_.onToggleVirtualDisplay = [weak](bool on) {
        if (auto self = weak.lock()) self->env_.displays->setLocalVirtualDisplay(on);
    };
    panel_.onSendFile = [weak] {
        if (auto self = weak.lock()) self->sendFileToController();
    };
    panel_.onCheckReadiness = [weak] {
        if (auto self = weak.lock()) self->refreshReadiness();
    };
    panel_.onRetryListening = env_.retryListening;

    installUpdater();

    panel_.onQuit = [weak] {
        if (auto self = weak.lock()) self->requestQuit();
    };
    refreshReadiness();
    startReadinessTimer();

    panel_.setLockOnDisconnect(env_.defaults->boolean(kLockOnDisconnectKey).value_or(false));
    panel_.setDisconnectLocalDisplays(env_.defaults->boolean(kDisconnectDisplaysKey).value_or(false));

    panel_.onToggleDisconnectLocalDisplays = [weak](bool on) {
        auto self = weak.lock();
        if (!self) return;
        // The outputs cannot be switched off in the middle of a session; switching back is always
        // accepted.
        if (on && self->panel_.connected()) return;
        self->env_.defaults->setBool(kDisconnectDisplaysKey, on);
        self->panel_.setDisconnectLocalDisplays(on);
        self->env_.displays->syncCurtain();
    };
    panel_.onToggleLaunchAtLogin = [weak](bool on) {
        auto self = weak.lock();
        if (!self) return;
        if (self->env_.setLoginItem) self->env_.setLoginItem(on);
        self->panel_.setLaunchAtLogin(self->env_.loginItemEnabled && self->env_.loginItemEnabled());
    };
    UserDefaults* defaults = env_.defaults;
    panel_.onToggleLockOnDisconnect = [weak, defaults](bool on) {
        defaults->setBool(kLockOnDisconnectKey, on);
        if (auto self = weak.lock()) self->panel_.setLockOnDisconnect(on);
    };
    auto revoke = env_.revokeDevice;
    panel_.onRevokeDevice = [weak, revoke](const std::string& deviceID) {
        // The trust store forgets the device even while the delegate goes away.
        if (revoke) revoke(deviceID);
        auto self = weak.lock();
        if (self && self->env_.trustedDevices) self->panel_.setTrustedDevices(self->env_.trustedDevices());
    };

    panel_.setLanguageOverride(L10n::override());
    panel_.onSetLanguage = [weak](const std::string& language) {
        auto self = weak.lock();
        if (!self) return;
        self->env_.defaults->setString(std::string(L10n::kLanguageOverrideKey), language);
        self->panel_.setLanguageOverride(language);
        self->setupMainMenu();
    };

    auto endSession = env_.endCurrentSession;
    panel_.onDisconnectController = [endSession] {
        if (endSession) endSession();
    };
}

void AppDelegate::installUpdater() {
    if (!env_.makeUpdater) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    Updater::Delegate delegate;
    delegate.willShowUpdate = [weak](const Updater::Item& item, bool userInitiated) {
        if (auto self = weak.lock()) self->updaterWillShowUpdate(item, userInitiated);
    };
    delegate.upToDate = [weak] {
        if (auto self = weak.lock())
            self->env_.ui->inform(L10n::t("软件更新"), L10n::t("版本 %@", {AppVersion::current()}));
    };
    // A check that could not read the feed must not read as "up to date".
    delegate.checkFailed = [weak](const std::string& reason) {
        if (auto self = weak.lock()) self->env_.ui->inform(L10n::t("软件更新"), L10n::t("连接失败：%@", {reason}));
    };
    delegate.didFinishUpdateSession = [weak] {
        if (auto self = weak.lock()) self->updaterDidFinishUpdateSession();
    };
    updater_ = env_.makeUpdater(std::move(delegate));
    if (!updater_) return;
    std::shared_ptr<Updater> updater = updater_;
    panel_.onCheckForUpdates = [weak, updater] {
        if (auto self = weak.lock()) self->env_.ui->closePopover();
        updater->checkForUpdates();
    };
    panel_.setAutomaticChecks(updater_->automaticallyChecks());
    panel_.onSetAutomaticChecks = [weak, updater](bool on) {
        updater->setAutomaticallyChecks(on);
        if (auto self = weak.lock()) self->panel_.setAutomaticChecks(on);
    };
}

void AppDelegate::installHostHooks() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    StatusBarUI::setSetProgressText([weak](const std::optional<std::string>& text) {
        auto self = weak.lock();
        if (!self) return;
        self->transferProgress_ = text;
        self->refreshStatusTitle();
    });
    env_.displays->virtualDisplayChanged = [weak](bool on) {
        if (auto self = weak.lock()) self->panel_.setVirtualDisplayOn(on);
    };
    env_.displays->installHostHooks();
    VirtualDisplayControl::setSetSessionActive([weak](bool active, bool manageDisplay) {
        auto self = weak.lock();
        if (!self) return;
        self->panel_.setConnected(active);
        std::optional<std::string> name;
        if (active && self->env_.currentPeerName) name = self->env_.currentPeerName();
        self->panel_.setControllerName(name);
        self->env_.displays->sessionActive(active, manageDisplay);
    });
}

void AppDelegate::startReadinessTimer() {
    // While the main window is open the desktop is probed again every two seconds (the user may be
    // starting a sound server or changing the X server). With the window closed the timer stops, so
    // that an idle program sleeps; showing the window starts it again.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    readinessTimer_ = env_.mainQueue->asyncAfter(kReadinessRefreshInterval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (!(self->env_.ui->hasMainWindow() && self->env_.ui->prepareMainWindow().isVisible())) {
            self->readinessTimer_.reset();
            return;
        }
        self->refreshReadiness();
        self->startReadinessTimer();
    });
}

void AppDelegate::refreshReadiness() {
    if (!env_.probeReadiness || readinessProbeOut_) return;
    readinessProbeOut_ = true;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    DispatchQueuePtr main = env_.mainQueue;
    env_.backgroundQueue->async([weak, main, probe = env_.probeReadiness] {
        const HostReadiness found = probe();
        main->async([weak, found] {
            auto self = weak.lock();
            if (!self) return;
            self->readinessProbeOut_ = false;
            self->panel_.setReadiness(found);
        });
    });
}

void AppDelegate::refreshStatusTitle() {
    if (!statusItemShown_) return;
    if (const auto pause = panel_.pairingPauseText()) {
        // Someone is trying pairing codes: the tray says so for as long as new pairings are paused.
        env_.ui->setStatusTitle(" — " + *pause);
    } else if (transferProgress_) {
        env_.ui->setStatusTitle(" " + *transferProgress_);
    } else if (panel_.availableVersion()) {
        env_.ui->setStatusTitle(kUpdateMarker);
    } else {
        env_.ui->setStatusTitle("");
    }
}

void AppDelegate::togglePopover() {
    if (env_.ui->isPopoverShown()) {
        env_.ui->closePopover();
        return;
    }
    refreshReadiness();
    env_.ui->showPopover();
}

MainWindowPresenter& AppDelegate::prepareMainWindow() { return env_.ui->prepareMainWindow(); }

void AppDelegate::showMainWindow(std::optional<MainSection> section) {
    prepareMainWindow().show(section);
    if (!readinessTimer_ && !terminating_) startReadinessTimer();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    env_.mainQueue->async([weak] {
        if (auto self = weak.lock()) self->refreshPanelSnapshot();
    });
}

void AppDelegate::refreshPanelSnapshot() {
    refreshReadiness();
    if (env_.trustedDevices) panel_.setTrustedDevices(env_.trustedDevices());
    // Interface listing and the autostart file are read off the main thread.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto lan = env_.lanIPv4;
    auto tunnel = env_.tailscaleIPv4;
    auto login = env_.loginItemEnabled;
    DispatchQueuePtr main = env_.mainQueue;
    env_.backgroundQueue->async([weak, lan, tunnel, login, main] {
        std::optional<std::string> lanIP = lan ? lan() : std::nullopt;
        std::optional<std::string> tunnelIP = tunnel ? tunnel() : std::nullopt;
        const bool enabled = login && login();
        main->async([weak, lanIP, tunnelIP, enabled] {
            auto self = weak.lock();
            if (!self) return;
            self->panel_.setLanIP(lanIP ? *lanIP : L10n::t("未知"));
            self->panel_.setTailscaleIP(tunnelIP);
            self->panel_.setLaunchAtLogin(enabled);
        });
    });
}

void AppDelegate::setupMainMenu() { env_.ui->installMainMenu(MainMenu::build(updater_ != nullptr)); }

void AppDelegate::performMenuAction(MainMenu::Action action) {
    using A = MainMenu::Action;
    switch (action) {
    case A::about:
        env_.ui->showAbout();
        break;
    case A::settings:
        showMainWindow(MainSection::settings);
        break;
    case A::connect:
        showMainWindow(MainSection::connect);
        break;
    case A::thisMac:
        showMainWindow(MainSection::thisMac);
        break;
    case A::checkForUpdates:
        if (updater_) updater_->checkForUpdates();
        break;
    case A::quit:
        requestQuit();
        break;
    default:
        // Window and editing commands belong to the focused window.
        break;
    }
}

void AppDelegate::sendFileToController() {
    auto sender = env_.currentSessionFileSender ? env_.currentSessionFileSender() : nullptr;
    if (!sender) {
        panel_.setCurrentStatus({kNoDeviceStatusKey, std::nullopt});
        return;
    }
    // The sender keeps the session it was bound to until the chooser ends.
    env_.ui->chooseFiles([sender](std::vector<std::string> paths) {
        if (!paths.empty()) sender(std::move(paths));
    });
}

void AppDelegate::updaterWillShowUpdate(const Updater::Item& item, bool userInitiated) {
    const std::string label = AppVersion::display(item.displayVersion, item.version);
    if (userInitiated) {
        // A requested check answers in a dialog and leaves no marker.
        std::string text = L10n::t("更新至 %@…", {label});
        if (!item.link.empty()) text += "\n" + item.link;
        env_.ui->inform(L10n::t("软件更新"), text);
        return;
    }
    panel_.setAvailableVersion(label);
    refreshStatusTitle();
}

void AppDelegate::updaterDidFinishUpdateSession() {
    panel_.setAvailableVersion(std::nullopt);
    refreshStatusTitle();
}

void AppDelegate::requestQuit() {
    if (terminating_) return;  // one request at a time; the pending one finishes on its own
    if (applicationShouldTerminate() == TerminateReply::now) finishQuit();
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    terminating_ = true;
    env_.displays->markTerminating();
    if (env_.displays->restoreOutputs()) return TerminateReply::now;
    if (!env_.displays->hasVirtualDisplay()) return TerminateReply::now;
    const double started = env_.mainQueue->now();
    Log::info("Shell", "quit waits for the physical displays to come back");
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    env_.mainQueue->asyncAfter(kQuitPollInterval, [weak, started] {
        if (auto self = weak.lock()) self->awaitPhysicalOutputs(started + kHelperTakeoverDelay, started);
    });
    return TerminateReply::later;
}

void AppDelegate::awaitPhysicalOutputs(double deadline, double started) {
    const double now = env_.mainQueue->now();
    if (env_.displays->restoreOutputs()) return finishQuit();
    if (now >= deadline && env_.displays->helperHasTakenOver()) return finishQuit();
    if (now - started >= kQuitDeadline) {
        Log::error("Shell", "the physical displays did not come back; quitting, the next launch restores them");
        return finishQuit();
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    env_.mainQueue->asyncAfter(kQuitPollInterval, [weak, deadline, started] {
        if (auto self = weak.lock()) self->awaitPhysicalOutputs(deadline, started);
    });
}

void AppDelegate::finishQuit() {
    if (quitFinished_) return;
    quitFinished_ = true;
    applicationWillTerminate();
    if (env_.quitEventLoop) env_.quitEventLoop();
}

void AppDelegate::applicationWillTerminate() {
    if (readinessTimer_) readinessTimer_->cancel();
    if (env_.usageTerminate) env_.usageTerminate();
    if (env_.viewer) env_.viewer->disconnectAll();
    // The viewer of a host session hears that the host ended it, rather than a dropped connection
    // it would try to resume.
    if (env_.endCurrentSession) env_.endCurrentSession();
    auto& displays = *env_.displays;
    displays.stopObservingScreens();
    displays.cancelPendingVirtualMutation();
    const bool outputsBack = displays.restoreOutputs();
    displays.hideCurtain();
    displays.endFullscreenLease();
    displays.cancelRestoreMainWork();
    // Without the outputs confirmed, the virtual display and the arrangement stay: the helper keeps
    // its journal and the next launch recovers.
    if (!outputsBack) return;
    displays.restoreArrangementOnTermination();
}
