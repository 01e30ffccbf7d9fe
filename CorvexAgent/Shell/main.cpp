// CorvexAgent's entry point: one desktop program that is host and viewer at once. It takes the
// single-instance lock, puts the main queue on the Qt event loop, binds the host to this desktop,
// and hands the rest to the application delegate. SIGINT and SIGTERM quit the way the Quit command
// does: sessions end and the displays come back before the process exits.

#include "CorvexAgent/Capture/CaptureServicesFactory.h"
#include "CorvexAgent/Diagnostics/CaseConfiguration.h"
#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Diagnostics/NativeCrashReports.h"
#include "CorvexAgent/Diagnostics/UsageTelemetry.h"
#include "CorvexAgent/Display/DisplayOutputSession.h"
#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Display/LocalEscapeMonitor.h"
#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/SessionWindow/SessionWindowWidget.h"
#include "CorvexAgent/Shell/AppDelegate.h"
#include "CorvexAgent/Shell/ApprovalDialog.h"
#include "CorvexAgent/Shell/HostWiring.h"
#include "CorvexAgent/Shell/InstanceActivation.h"
#include "CorvexAgent/Shell/QtShellUI.h"
#include "CorvexAgent/UI/OVSymbol.h"
#include "CorvexAgent/UI/UIContentFactory.h"
#include "CorvexAgent/Viewer/ViewerCoordinator.h"
#include "CorvexKit/NetInfo.h"
#include "CorvexKit/Pairing.h"
#include "Platform/Core/AppInfo.h"
#include "Platform/Desktop/DesktopBackend.h"
#include "Platform/Core/FileLock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/LoginItem.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/ProcessMemory.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Media/AudioCapturer.h"
#include "Platform/Net/HttpUpdateFeed.h"
#include "Platform/Net/ServiceAdvertiser.h"
#include "Platform/Qt/FileManagerReveal.h"
#include "Platform/Qt/QtMainQueue.h"
#include "Platform/Qt/QtPasteboard.h"
#include "Platform/Desktop/DesktopBackendProbe.h"
#include "Platform/Desktop/DesktopServices.h"
#include "Platform/Gnome/GnomePasteboard.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// SIGINT/SIGTERM reach the event loop through a pipe: the handler only writes one byte.
int signalPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}

bool installStopSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// In the user's runtime folder, which only the user can enter (empty when there is none).
std::string instancePath(const std::string& runtime, const char* suffix) {
    return Paths::join(runtime, AppInfo::bundleIdentifier() + "-" + std::to_string(::getuid()) + suffix);
}

}  // namespace

int main(int argc, char** argv) {
    bool loginItemLaunch = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("CorvexAgent %s (%s)\n", AppInfo::version().c_str(), AppInfo::build().c_str());
            const std::string helper = DisplayOutputSession::installedHelperPath();
            std::printf("Display helper: %s\n", helper.empty() ? "not found" : helper.c_str());
            return 0;
        }
        if (!std::strcmp(argv[i], LoginItem::kLaunchArgument)) loginItemLaunch = true;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Every reconnect and quality change closes a codec and opens another: keep its large buffers out
    // of the shared heap so the process does not grow with each one.
    if (!ProcessMemory::returnLargeBlocksToTheSystem()) Log::error("Shell", "could not set the large-block limit");
    // Crash summaries: the handler writes our own report on a fatal signal; the diagnostics service
    // imports it at the next start.
    if (!NativeCrashReports::installCrashHandler()) Log::error("Shell", "crash reports are off: no crash folder");

    const std::string runtime = Paths::runtime();
    if (runtime.empty()) {
        Log::error("Shell", "no private runtime folder for the instance lock; this one quits");
        std::fprintf(stderr, "CorvexAgent found no private folder for its lock (set XDG_RUNTIME_DIR).\n");
        return 1;
    }
    auto instanceLock = FileLock::tryAcquire(instancePath(runtime, ".lock"));
    if (!instanceLock) {
        // Starting the program again is how the user asks for its window.
        if (InstanceActivation::requestActivation(instancePath(runtime, ".sock"))) {
            Log::info("Shell", "CorvexAgent is already running; its window comes forward");
            return 0;
        }
        Log::error("Shell", "another CorvexAgent of this user is running and does not answer; this one quits");
        std::fprintf(stderr, "CorvexAgent is already running.\n");
        return 1;
    }
    // Old crash reports go in every build, also where nothing ever imports them.
    NativeCrashReports::pruneAtStart();

    // The host serves the desktop chosen here, once: a GNOME Wayland session through the compositor's
    // remote-desktop services, else the X display. The windows (the viewer's among them) run on the X
    // display in both cases: in a GNOME Wayland session, on its X compatibility layer.
    const DesktopBackend backend = DesktopBackendProbe::current();
    if (!std::getenv("QT_QPA_PLATFORM")) {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            std::fprintf(stderr, "CorvexAgent needs an X display for its windows (in a GNOME Wayland session, "
                                 "its X compatibility layer): DISPLAY is not set.\n");
            return 1;
        }
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName("Orvane");
    QApplication::setDesktopFileName(QString::fromStdString(AppInfo::bundleIdentifier()));
    QApplication::setWindowIcon(OVAppIcon::icon());
    // The program lives in the status area: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    auto mainQueue = QtMainQueue::create();
    MainQueue::install(mainQueue);

    std::shared_ptr<DisplaySystem> displays = DesktopServices::makeDisplaySystem();
    if (!displays) {
        Log::error("Shell", backend == DesktopBackend::gnome
                                ? "the compositor's displays cannot be read; sessions will have no screen to show"
                                : "no X display with RandR 1.5; sessions will have no screen to show");
    }
    DisplayTarget::setDisplaySystem(displays);
    if (displays) CaptureEngine::setServices(CaptureServicesFactory::makeDefault(displays));

    ApprovalDialog::install();
    // One system clipboard and one file-manager reveal for both roles; the clipboard is touched on the
    // main queue only.
    std::shared_ptr<Pasteboard> pasteboard = QtPasteboard::create();
    ViewerSessionEnvironment::installDesktopServices(pasteboard, FileManagerReveal::show);
    // The host side shares the desktop's clipboard: in a GNOME Wayland session the compositor's own,
    // through its remote-desktop clipboard; the viewer side keeps the X one its windows use.
    std::shared_ptr<Pasteboard> hostPasteboard = pasteboard;
    if (backend == DesktopBackend::gnome) {
        std::string error;
        if (auto gnome = GnomePasteboard::create(GnomeDesktop::fromEnvironment(), mainQueue, &error)) {
            hostPasteboard = gnome;
        } else {
            Log::error("Shell", "the compositor's clipboard cannot be used (" + error + "); the host uses the X one");
        }
    }
    QtSessionWindowFactory::Hooks windowHooks;
    windowHooks.sendFiles = [](const std::shared_ptr<ViewerSession>& session, const std::vector<std::string>& paths) {
        session->sendFiles(paths);
    };
    windowHooks.sendClipboard = [](const std::shared_ptr<ViewerSession>& session) { session->sendClipboardToRemote(); };
    // The session windows' quit shortcut quits like the menu does (the delegate is made below).
    auto quitProgram = std::make_shared<std::function<void()>>();
    windowHooks.quit = [quitProgram] {
        if (*quitProgram) (*quitProgram)();
    };
    auto sessionWindows = std::make_shared<QtSessionWindowFactory>(UserDefaults::standard(), mainQueue, windowHooks);
    auto viewer = ViewerCoordinator::create(ViewerCoordinator::Dependencies::standard(sessionWindows));
    // The main window and the popover's content. The Settings page's privacy section follows this
    // build's diagnostics switches, and a changed consent reaches diagnostics first, then usage counts.
    SettingsHooks settingsHooks;
    settingsHooks.buildFlag = [](const std::string& name) { return CaseConfiguration::flag(name, BundleInfo::main()); };
    settingsHooks.hasDiagnosticsEndpoint = BundleInfo::main().diagnosticsBase.has_value();
    settingsHooks.diagnosticsSharingChanged = [] { CaseDiagnostics::shared().sharingPreferenceChanged(); };
    settingsHooks.usageSharingChanged = [] { UsageTelemetry::shared().sharingPreferenceChanged(); };
    auto ui = std::make_shared<QtShellUI>(
        std::make_shared<UIContentFactory>(UIServices{mainQueue, &UserDefaults::standard(), settingsHooks}));
    std::shared_ptr<AgentServer> server;

    AppDelegate::Environment env;
    env.mainQueue = mainQueue;
    env.backgroundQueue = DispatchQueue::create("app.orvane.shell.snapshot");
    env.defaults = &UserDefaults::standard();
    env.makePairingCode = [] { return Pairing::makeCode(); };
    env.launchedAsLoginItem = loginItemLaunch;
    env.startDiagnostics = [] { CaseDiagnostics::shared(); };
    env.usageLaunched = [] { UsageTelemetry::shared().launched(); };
    env.usageTerminate = [] { UsageTelemetry::shared().terminate(); };
    env.displays = makeShellDisplayHooks(displays);
    env.startServer = [&server, mainQueue, displays, hostPasteboard](const std::string& code,
                                                                     std::function<void(const HostStatus&)> onStatus) {
        HostEnvironment hostEnvironment = makeHostEnvironment(mainQueue, displays);
        hostEnvironment.pasteboard = hostPasteboard;
        hostEnvironment.revealFile = FileManagerReveal::show;
        server = AgentServer::create(code, std::move(onStatus), std::move(hostEnvironment), AgentServer::Options{});
        server->start();
        return std::shared_ptr<void>(server);
    };
    env.retryListening = [&server] {
        if (server) server->retryListening();
    };
    env.hasCurrentSession = [] { return AgentSession::current() != nullptr; };
    env.currentSessionFileSender = []() -> std::function<void(std::vector<std::string>)> {
        auto session = AgentSession::current();
        if (!session) return nullptr;
        std::weak_ptr<AgentSession> weak = session;
        return [weak](std::vector<std::string> paths) {
            if (auto current = weak.lock()) current->sendFiles(std::move(paths));
        };
    };
    env.endCurrentSession = [] {
        if (auto session = AgentSession::current()) session->close(true);
    };
    env.currentPeerName = [] { return AgentSession::currentPeerName(); };
    env.trustedDevices = [] { return TrustStore::trustedDevices(); };
    env.revokeDevice = [](const std::string& id) { TrustStore::revoke(id); };
    env.lanIPv4 = [] { return NetInfo::lanIPv4(); };
    env.tailscaleIPv4 = [] { return NetInfo::tailscaleIPv4(); };
    env.loginItemEnabled = [] { return LoginItem::standard().isEnabled(); };
    env.setLoginItem = [](bool on) {
        const LoginItem item = LoginItem::standard();
        bool done = false;
        if (!on) done = item.disable();
        else if (auto program = LoginItem::currentProgram()) done = item.enable(*program);
        if (!done) Log::error("Shell", std::string("the login item could not be ") + (on ? "written" : "removed"));
    };
    env.probeReadiness = [] {
        HostReadiness found;
        DesktopBackendProbe::probeReadiness(found);
        found.localEscapeWatch = bool(LocalEscapeMonitor::systemWatchFactory(found.backend));
        found.soundServer = soundServerReachable();
        found.discoveryDaemon = ServiceAdvertiser::daemonReachable();
        return found;
    };
    // Update checks read the configured feed over HTTPS and only announce; nothing is downloaded.
    env.makeUpdater = [mainQueue](Updater::Delegate delegate) -> std::shared_ptr<Updater> {
        Updater::Configuration c;
        c.feedURL = Updater::configuredFeedURL(UserDefaults::standard(), AppInfo::updateFeedURL());
        if (!c.feedURL) return nullptr;
        c.currentVersion = AppInfo::version();
        c.currentBuild = AppInfo::build();
        c.fetch = HttpUpdateFeed::fetcher(HttpClient::create(), mainQueue);
        c.mainQueue = mainQueue;
        c.defaults = &UserDefaults::standard();
        return Updater::create(std::move(c), std::move(delegate));
    };
    env.viewer = viewer;
    env.ui = ui;
    env.quitEventLoop = [] { QCoreApplication::quit(); };

    auto delegate = AppDelegate::create(std::move(env));
    if (delegate->pairingCode().empty()) {
        Log::fault("Shell", "no secure random source for a pairing code; not starting");
        return 1;
    }
    std::weak_ptr<AppDelegate> weakDelegate = delegate;
    *quitProgram = [weakDelegate] {
        if (auto d = weakDelegate.lock()) d->requestQuit();
    };
    ui->attach(
        delegate->panelState(), viewer,
        [weakDelegate](std::optional<MainSection> section) {
            if (auto d = weakDelegate.lock()) d->showMainWindow(section);
        },
        [viewer](const PairedMac& mac) { viewer->connect(mac); });

    if (!installStopSignals()) Log::error("Shell", "SIGINT/SIGTERM cannot be caught; they end the program at once");
    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (signalPipe[0] >= 0) {
        stopNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, [weakDelegate] {
            char buffer[16];
            while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            Log::info("Shell", "stop signal: quitting");
            if (auto d = weakDelegate.lock()) d->requestQuit();
        });
    }

    std::unique_ptr<QSocketNotifier> activationNotifier;
    const int activationSocket = InstanceActivation::listen(instancePath(runtime, ".sock"));
    if (activationSocket < 0) Log::error("Shell", "a second start cannot bring this window forward");
    if (activationSocket >= 0) {
        activationNotifier = std::make_unique<QSocketNotifier>(activationSocket, QSocketNotifier::Read);
        QObject::connect(activationNotifier.get(), &QSocketNotifier::activated, [weakDelegate, activationSocket] {
            bool asked = false;
            while (InstanceActivation::acceptRequest(activationSocket)) asked = true;
            auto d = weakDelegate.lock();
            if (asked && d && !d->isTerminating()) d->showMainWindow(std::nullopt);
        });
    }

    delegate->applicationDidFinishLaunching();
    const int status = application.exec();

    // The host session's end ran on the server queue; let it finish before the process goes.
    if (server) server->queue()->sync([] {});
    // The windows go with the delegate, before the panel state they observe.
    ui.reset();
    if (activationSocket >= 0) {
        activationNotifier.reset();
        ::close(activationSocket);
        ::unlink(instancePath(runtime, ".sock").c_str());
    }
    Log::info("Shell", "stopped");
    return status;
}
