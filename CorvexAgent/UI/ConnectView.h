#pragma once
// The main window's Connect page: the hosts found nearby (a card each: switch to its session, connect
// with the stored code, or ask for a code), the paired hosts (connect, change code, forget) and a form
// that connects to a typed address. While on screen it holds discovery (one hold, released when it
// leaves). Its decisions are ConnectPageModel's; it calls the viewer coordinator for every action.
//
// Main thread. Created by the main window each time the page is shown and destroyed when another page
// replaces it; it observes the coordinator, its discovery and its paired store until then.

#include "CorvexAgent/UI/OVComponents.h"
#include "CorvexAgent/Viewer/ViewerCoordinator.h"

#include <QPointer>

#include <optional>
#include <string>

#include "CorvexAgent/UI/PairingCodeSheet.h"
class QLineEdit;

class ConnectView : public QWidget {
public:
    explicit ConnectView(ViewerCoordinator& viewer, QWidget* parent = nullptr);
    ~ConnectView() override;

    // The sheet open for a nearby host or a code change, if any.
    PairingCodeSheet* openSheet() const { return sheet_.data(); }
    QLineEdit* manualHostField() const { return manualHost_; }
    QLineEdit* manualCodeField() const { return manualCode_; }
    QPushButton* manualConnectButton() const { return manualConnect_; }
    bool holdsDiscovery() const { return holding_; }
    // The nearby cards and the paired rows currently shown (for tests and accessibility).
    QList<QAbstractButton*> nearbyCards() const;
    QWidget* pairedSection() const { return pairedSection_; }

    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* makeNearbySection();
    QWidget* makePairedSection();
    QWidget* makeManualSection();
    QWidget* nearbyCard(const MacBrowser::NearbyMac& mac);
    QWidget* pairedRow(const PairedMac& mac);
    void clickNearby(const MacBrowser::NearbyMac& mac);
    void askForCode(const std::string& name, const std::string& kind, std::function<void(const std::string&)> connect);
    void closeSheet();
    void hold(bool on);
    void manualChanged();

    ViewerCoordinator& viewer_;
    OVPage* page_;
    QWidget* nearbySection_ = nullptr;
    QWidget* pairedSection_ = nullptr;
    QLineEdit* manualHost_ = nullptr;
    QLineEdit* manualCode_ = nullptr;
    QPushButton* manualConnect_ = nullptr;
    QPointer<PairingCodeSheet> sheet_;
    bool holding_ = false;
    int viewerToken_ = 0, browserToken_ = 0, pairedToken_ = 0;
};
