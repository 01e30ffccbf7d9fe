#pragma once
// The viewer's registry and entrance: owns discovery and the paired-host store, turns a nearby host,
// a paired host or a typed address into a target, opens one session with one window per target (or
// brings forward the window of a live session with the same host), and drops a session with its
// window when the window closes or the session ends in any phase but failed.
//
// Main thread only. Created once by the application delegate and kept for the life of the process;
// it holds its sessions and their windows. Windows come from the session-window subsystem through
// SessionWindowFactory.

#include "CorvexAgent/Viewer/ChangeObservers.h"
#include "CorvexAgent/Viewer/MacBrowser.h"
#include "CorvexAgent/Viewer/PairedMacStore.h"
#include "CorvexAgent/Viewer/ViewerSession.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// One session's window, as the coordinator uses it.
class SessionWindow {
public:
    virtual ~SessionWindow() = default;
    // Whether a window was built (a controller may fail to build one).
    virtual bool hasWindow() const = 0;
    // Brings the window to the front and activates the application.
    virtual void present() = 0;
    // Called once when the window is about to close. The window itself disconnects its session.
    virtual void setWillClose(std::function<void()> handler) = 0;
};

class SessionWindowFactory {
public:
    virtual ~SessionWindowFactory() = default;
    virtual std::unique_ptr<SessionWindow> makeWindow(const std::shared_ptr<ViewerSession>& session) = 0;
};

class ViewerCoordinator : public std::enable_shared_from_this<ViewerCoordinator> {
public:
    struct Dependencies {
        std::shared_ptr<MacBrowser> browser;
        std::shared_ptr<PairedMacStore> paired;
        std::shared_ptr<SessionWindowFactory> windows;
        std::function<std::shared_ptr<ViewerSession>(const ConnectTarget&)> makeSession;
        DispatchQueuePtr mainQueue;

        // The program's: system discovery, the stored list, real sessions, the main queue.
        static Dependencies standard(std::shared_ptr<SessionWindowFactory> windows);
    };

    static std::shared_ptr<ViewerCoordinator> create(Dependencies dependencies);
    ~ViewerCoordinator();

    MacBrowser& browser() { return *browser_; }
    PairedMacStore& paired() { return *paired_; }
    const std::vector<std::shared_ptr<ViewerSession>>& sessions() const { return sessions_; }
    // The first live session, if any.
    std::shared_ptr<ViewerSession> activeSession() const;
    bool isNearby(const PairedMac& mac) const;
    bool isLookingUp(const std::string& id) const { return lookingUp_.count(id) != 0; }

    void connect(const PairedMac& mac, const std::optional<std::string>& code = std::nullopt);
    void connect(const MacBrowser::NearbyMac& mac, const std::string& code);
    void connect(const ConnectTarget& target);
    void disconnectAll();

    std::function<void()> onWindowsChanged;
    // Called when the session list or a session's phase, first picture or name changes.
    int observe(std::function<void()> observer);
    void removeObserver(int token);

private:
    explicit ViewerCoordinator(Dependencies dependencies);
    void install();
    void pairedChanged();
    void waitForDiscovery(PairedMac mac, std::string code, int waits);
    std::optional<MacBrowser::NearbyMac> nearby(const std::string& id) const;
    std::shared_ptr<ViewerSession> liveSession(const std::optional<std::string>& macDeviceID) const;
    void forget(const std::shared_ptr<ViewerSession>& session);
    void changed();

    struct Entry {
        std::unique_ptr<SessionWindow> window;
        int statusObserver = 0;
    };

    std::shared_ptr<MacBrowser> browser_;
    std::shared_ptr<PairedMacStore> paired_;
    std::shared_ptr<SessionWindowFactory> windowFactory_;
    std::function<std::shared_ptr<ViewerSession>(const ConnectTarget&)> makeSession_;
    DispatchQueuePtr mainQueue_;
    std::vector<std::shared_ptr<ViewerSession>> sessions_;
    std::map<std::string, Entry> windows_;
    bool holdsDiscovery_ = false;
    int pairedObserver_ = 0;
    std::set<std::string> lookingUp_;
    ChangeObservers observers_;
};
