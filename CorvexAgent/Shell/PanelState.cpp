#include "CorvexAgent/Shell/PanelState.h"

#include "CorvexAgent/Localization/L10n.h"

PanelState::PanelState() : currentStatus_{kWaitingStatusKey, std::nullopt} {}

template <typename T>
void PanelState::assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    observers_.notify();
}

void PanelState::setPairingCode(std::string code) { assign(pairingCode_, std::move(code)); }
void PanelState::setLanIP(std::string address) { assign(lanIP_, std::move(address)); }
void PanelState::setTailscaleIP(std::optional<std::string> address) { assign(tailscaleIP_, std::move(address)); }
void PanelState::setCurrentStatus(HostStatus status) { assign(currentStatus_, std::move(status)); }
void PanelState::setPairingPause(std::optional<HostStatus> pause) { assign(pairingPause_, std::move(pause)); }
void PanelState::setConnected(bool connected) { assign(connected_, connected); }
void PanelState::setControllerName(std::optional<std::string> name) { assign(controllerName_, std::move(name)); }
void PanelState::setVirtualDisplayOn(bool on) { assign(virtualDisplayOn_, on); }
void PanelState::setReadiness(HostReadiness readiness) { assign(readiness_, readiness); }
void PanelState::setTrustedDevices(std::vector<TrustStore::TrustedDevice> devices) {
    assign(trustedDevices_, std::move(devices));
}
void PanelState::setLaunchAtLogin(bool on) { assign(launchAtLogin_, on); }
void PanelState::setLockOnDisconnect(bool on) { assign(lockOnDisconnect_, on); }
void PanelState::setDisconnectLocalDisplays(bool on) { assign(disconnectLocalDisplays_, on); }
void PanelState::setLanguageOverride(std::string code) {
    // Always notify: the stored choice may equal the old one while the texts of every view still
    // have to follow a language the override resolves to differently now.
    languageOverride_ = std::move(code);
    observers_.notify();
}
void PanelState::setAvailableVersion(std::optional<std::string> label) { assign(availableVersion_, std::move(label)); }
void PanelState::setAutomaticChecks(bool on) { assign(automaticChecks_, on); }

namespace {

std::string lineText(const HostStatus& status) {
    if (status.count) return L10n::t(status.key, {*status.count, status.argument.value_or("")});
    if (status.argument) return L10n::t(status.key, {*status.argument});
    return L10n::t(status.key);
}

}  // namespace

std::string PanelState::status() const { return lineText(currentStatus_); }

std::optional<std::string> PanelState::pairingPauseText() const {
    if (!pairingPause_) return std::nullopt;
    return lineText(*pairingPause_);
}
