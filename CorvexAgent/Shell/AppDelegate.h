#pragma once
// The program's application delegate: starts every subsystem in a fixed order at launch, wires the
// panel state's actions and the host hooks, drives the status item, popover, menus and main window
// through ShellUI, announces updates, and quits in two stages so that the physical displays are back
// before the process ends.
//
// Main queue only (the Qt event loop in the program, a manual queue in tests). Created once by the
// process entry and kept for the whole run; it owns the host listener, the panel state, the viewer
// coordinator, the display hooks, the updater and the UI. Every callback it installs on a
// longer-lived object or a process-wide hook holds it weakly and does nothing once it is gone.

#include "CorvexAgent/Common/HostStatus.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Shell/PanelState.h"
#include "CorvexAgent/Shell/ShellDisplayHooks.h"
#include "CorvexAgent/Shell/ShellUI.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Updater.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class UserDefaults;
class ViewerCoordinator;

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    // Everything the delegate starts or asks, so that tests can replace each piece.
    struct Environment {
        DispatchQueuePtr mainQueue;
        // For the address and login-item look-ups of the panel snapshot.
        DispatchQueuePtr backgroundQueue;
        UserDefaults* defaults = nullptr;
        std::function<std::optional<std::string>()> makePairingCode;
        bool launchedAsLoginItem = false;

        std::function<void()> startDiagnostics;
        std::function<void()> usageLaunched;
        // The final usage checkpoint, run to completion before it returns.
        std::function<void()> usageTerminate;

        std::shared_ptr<ShellDisplayHooks> displays;
        // Creates and starts the host listener; the status callback may run on any queue.
        std::function<std::shared_ptr<void>(const std::string& pairingCode,
                                            std::function<void(const HostStatus&)> onStatus)>
            startServer;
        // Asks the listener started above to try again now when it is not listening.
        std::function<void()> retryListening;
        // The current host session: whether one is live, ending it (the viewer is told the host
        // ended it), its viewer's name, and a sender of files bound to it (empty without a session).
        std::function<bool()> hasCurrentSession;
        std::function<void()> endCurrentSession;
        std::function<std::string()> currentPeerName;
        std::function<std::function<void(std::vector<std::string>)>()> currentSessionFileSender;

        std::function<std::vector<TrustStore::TrustedDevice>()> trustedDevices;
        std::function<void(const std::string&)> revokeDevice;
        std::function<std::optional<std::string>()> lanIPv4;
        std::function<std::optional<std::string>()> tailscaleIPv4;
        std::function<bool()> loginItemEnabled;
        // Registers or unregisters; failures are read back through loginItemEnabled.
        std::function<void(bool)> setLoginItem;
        // Probes what the desktop offers the host (X server, its extensions, the sound server); runs
        // on the background queue and may block there for a few seconds.
        std::function<HostReadiness()> probeReadiness;

        // Nothing when the build has no update feed.
        std::function<std::shared_ptr<Updater>(Updater::Delegate)> makeUpdater;
        std::shared_ptr<ViewerCoordinator> viewer;  // may be empty in tests
        std::shared_ptr<ShellUI> ui;
        // Ends the event loop once the final shutdown ran.
        std::function<void()> quitEventLoop;
    };

    static std::shared_ptr<AppDelegate> create(Environment environment);
    ~AppDelegate();

    // The stored code when it has exactly six characters, else a new one, stored at once in the
    // credential store (a code an earlier version left in the settings file moves there). Empty only
    // when no code can be made (no secure random source).
    static std::string loadPairingCode(UserDefaults& defaults,
                                       const std::function<std::optional<std::string>()>& makeCode);

    // The start-up sequence.
    void applicationDidFinishLaunching();

    PanelState& panelState() { return panel_; }
    const std::string& pairingCode() const { return pairingCode_; }
    const std::optional<std::string>& transferProgress() const { return transferProgress_; }
    bool hasUpdater() const { return updater_ != nullptr; }

    // Status item, popover, window.
    void refreshStatusTitle();
    void togglePopover();
    void showMainWindow(std::optional<MainSection> section);
    MainWindowPresenter& prepareMainWindow();
    void refreshPanelSnapshot();
    void setupMainMenu();
    void performMenuAction(MainMenu::Action action);
    void sendFileToController();

    // Update announcements from the updater.
    void updaterWillShowUpdate(const Updater::Item& item, bool userInitiated);
    void updaterDidFinishUpdateSession();

    // Quitting: the menu, the panel, the status item and SIGINT/SIGTERM all come here. The first
    // request decides at once or polls every second until the physical outputs are back (or the
    // helper took over), then runs the final shutdown and ends the event loop. Later requests while
    // one is pending do nothing.
    void requestQuit();
    enum class TerminateReply { now, later };
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    bool isTerminating() const { return terminating_; }

    // A pending quit polls every second; from kHelperTakeoverDelay on the helper's take-over also
    // completes it, and after kQuitDeadline it completes anyway: the helper keeps its journal and
    // the next launch restores what is left, while a quit that never ends would block the log-out.
    static constexpr double kQuitPollInterval = 1.0;
    static constexpr double kHelperTakeoverDelay = 3.0;
    static constexpr double kQuitDeadline = 10.0;
    static constexpr double kReadinessRefreshInterval = 2.0;
    static constexpr double kLoginItemWindowDelay = 2.0;

private:
    explicit AppDelegate(Environment environment);
    void installPanelCallbacks();
    void installUpdater();
    void installHostHooks();
    void startReadinessTimer();
    void awaitPhysicalOutputs(double deadline, double started);
    void finishQuit();
    // Probes again unless a probe is still out; the answer is published on the main queue.
    void refreshReadiness();

    // Declared first so that it outlives the windows in env_.ui, which observe it until they go.
    PanelState panel_;
    Environment env_;
    std::string pairingCode_;
    std::optional<std::string> transferProgress_;
    std::shared_ptr<Updater> updater_;
    std::shared_ptr<void> server_;
    bool terminating_ = false;
    bool quitFinished_ = false;
    bool statusItemShown_ = false;
    WorkItemPtr readinessTimer_;
    bool readinessProbeOut_ = false;
};
