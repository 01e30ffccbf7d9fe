#pragma once
// The one observable model that the main window's pages, the menu-bar popover and the application
// delegate share: the host side's state (pairing code, addresses, status line, controller,
// what the desktop offers the host, trusted devices, switches) and the actions the views trigger, as callbacks the
// delegate installs at launch. Views read the published values and call the callbacks; they never
// write a value a callback owns, and never talk to the host session directly. A callback that is
// not installed leaves its control without effect.
//
// Main thread only. Owned by the application delegate for the life of the process; views hold a
// reference and observe it. Writers on other threads hop to the main queue first.

#include "CorvexAgent/Common/HostStatus.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Viewer/ChangeObservers.h"
#include "Platform/Desktop/HostReadiness.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class PanelState {
public:
    PanelState();
    PanelState(const PanelState&) = delete;
    PanelState& operator=(const PanelState&) = delete;

    // Published values. Every setter that changes its value notifies the observers after the change.
    const std::string& pairingCode() const { return pairingCode_; }
    void setPairingCode(std::string code);
    // The LAN IPv4 address, or the catalogue text for "unknown" when there is none.
    const std::string& lanIP() const { return lanIP_; }
    void setLanIP(std::string address);
    const std::optional<std::string>& tailscaleIP() const { return tailscaleIP_; }
    void setTailscaleIP(std::optional<std::string> address);
    const HostStatus& currentStatus() const { return currentStatus_; }
    void setCurrentStatus(HostStatus status);
    // False while the listener's last line says it cannot listen: no viewer can reach this computer,
    // and the pairing code is of no use until it listens again.
    bool acceptsConnections() const { return !currentStatus_.isListenFailure(); }
    // The listener's guessing line while new pairings are paused: a state of its own, in sight for as
    // long as the pause lasts, whatever status lines come meanwhile. None while pairing is open.
    const std::optional<HostStatus>& pairingPause() const { return pairingPause_; }
    void setPairingPause(std::optional<HostStatus> pause);
    // That line in the interface language; none while pairing is open.
    std::optional<std::string> pairingPauseText() const;
    bool connected() const { return connected_; }
    void setConnected(bool connected);
    const std::optional<std::string>& controllerName() const { return controllerName_; }
    void setControllerName(std::optional<std::string> name);
    bool virtualDisplayOn() const { return virtualDisplayOn_; }
    void setVirtualDisplayOn(bool on);
    // What the desktop offers the host, as last probed (everything until the first probe answers).
    const HostReadiness& readiness() const { return readiness_; }
    void setReadiness(HostReadiness readiness);
    const std::vector<TrustStore::TrustedDevice>& trustedDevices() const { return trustedDevices_; }
    void setTrustedDevices(std::vector<TrustStore::TrustedDevice> devices);
    bool launchAtLogin() const { return launchAtLogin_; }
    void setLaunchAtLogin(bool on);
    bool lockOnDisconnect() const { return lockOnDisconnect_; }
    void setLockOnDisconnect(bool on);
    bool disconnectLocalDisplays() const { return disconnectLocalDisplays_; }
    void setDisconnectLocalDisplays(bool on);
    // "auto" or a code of L10n::supported.
    const std::string& languageOverride() const { return languageOverride_; }
    void setLanguageOverride(std::string code);
    // The label of an update announced by a background check.
    const std::optional<std::string>& availableVersion() const { return availableVersion_; }
    void setAvailableVersion(std::optional<std::string> label);
    bool automaticChecks() const { return automaticChecks_; }
    void setAutomaticChecks(bool on);

    // The status line in the interface language: the key translated, its "%@" filled with the
    // argument when there is one (inserted as it stands: a peer's name is never a format).
    std::string status() const;

    // Change notification: called on the main thread after any published value changed.
    int observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }
    void removeObserver(int token) { observers_.remove(token); }

    // Actions, installed by the application delegate at launch; empty until then.
    std::function<void()> onDisconnectController;
    std::function<void(bool)> onToggleDisconnectLocalDisplays;
    std::function<void(const std::string& language)> onSetLanguage;
    std::function<void(bool)> onToggleVirtualDisplay;
    std::function<void()> onSendFile;
    // Probes the desktop again; the answer arrives through setReadiness.
    std::function<void()> onCheckReadiness;
    // Asks a host that cannot listen to try again; the answer arrives as the status line.
    std::function<void()> onRetryListening;
    // Installed only when the build checks for updates.
    std::function<void(bool)> onSetAutomaticChecks;
    std::function<void()> onCheckForUpdates;
    std::function<void()> onQuit;
    std::function<void(const std::string& deviceID)> onRevokeDevice;
    std::function<void(bool)> onToggleLaunchAtLogin;
    std::function<void(bool)> onToggleLockOnDisconnect;

    // The status line a fresh model shows.
    static constexpr const char* kWaitingStatusKey = "等待连接…";

private:
    template <typename T>
    void assign(T& field, T value);

    std::string pairingCode_;
    std::string lanIP_;
    std::optional<std::string> tailscaleIP_;
    HostStatus currentStatus_;
    std::optional<HostStatus> pairingPause_;
    bool connected_ = false;
    std::optional<std::string> controllerName_;
    bool virtualDisplayOn_ = false;
    HostReadiness readiness_;
    std::vector<TrustStore::TrustedDevice> trustedDevices_;
    bool launchAtLogin_ = false;
    bool lockOnDisconnect_ = false;
    bool disconnectLocalDisplays_ = false;
    std::string languageOverride_ = "auto";
    std::optional<std::string> availableVersion_;
    bool automaticChecks_ = true;

    ChangeObservers observers_;
};
