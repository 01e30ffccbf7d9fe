#pragma once
// The main window's Connect page: the hosts found nearby (a card each: switch to its session, connect
// with the stored code, or ask for a code), the paired hosts (connect, change code, forget) and a form
// that connects to a typed address. While on screen it holds discovery (one hold, released when it
// leaves). Its decisions are ConnectPageModel's; it calls the viewer coordinator for every action.
//
// Main thread. Created by the main window each time the page is shown and destroyed when another page
// replaces it; it observes the coordinator, its discovery and its paired store until then.

#include "CorvexAgent/UI/ConnectPageModel.h"
#include "CorvexAgent/UI/OVComponents.h"
#include "CorvexAgent/UI/PairingCodeSheet.h"
#include "CorvexAgent/Viewer/ViewerCoordinator.h"

#include <QPointer>

#include <optional>
#include <string>
#include <vector>

class QLineEdit;
class QMenu;
class QToolButton;
class QVBoxLayout;

// A nearby host's card: its device badge, its state pill, its name and what a click does. The page
// keeps one per listed host and passes it the host's latest entry and look.
class NearbyMacCard : public OVHoverLift {
public:
    explicit NearbyMacCard(QWidget* parent = nullptr);
    void setMac(const MacBrowser::NearbyMac& mac, const ConnectPageModel::NearbyCard& card);
    const MacBrowser::NearbyMac& mac() const { return mac_; }

private:
    MacBrowser::NearbyMac mac_;
    OVIconBadge* badge_;
    OVPill* pill_;
    QLabel* name_;
    QLabel* hint_;
};

// A paired host's row: a divider above (all but the first), glyph, name over subtitle, state pill,
// Connect and the "…" menu. The page keeps one per paired host and passes it the latest record.
class PairedMacRow : public QWidget {
public:
    explicit PairedMacRow(QWidget* parent = nullptr);
    void setMac(const PairedMac& mac, const ConnectPageModel::PairedRow& info, bool first);
    const PairedMac& mac() const { return mac_; }
    QPushButton* connectButton() const { return connect_; }
    QToolButton* moreButton() const { return more_; }
    QMenu* menu() const { return menu_; }
    QString subtitleText() const { return subtitle_->text(); }

private:
    PairedMac mac_;
    std::string glyphName_;
    QWidget* divider_;
    QLabel* glyph_;
    QLabel* name_;
    QLabel* subtitle_;
    OVPill* pill_;
    QPushButton* connect_;
    QToolButton* more_;
    QMenu* menu_;
};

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
    // The nearby cards and the paired rows currently shown, in list order (for tests and accessibility).
    QList<QAbstractButton*> nearbyCards() const;
    QList<PairedMacRow*> pairedRows() const;
    QWidget* pairedSection() const { return pairedSection_; }

    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* makeNearbySection();
    QWidget* makeManualSection();
    void refreshNearby();
    void refreshPaired();
    PairedMacRow* makePairedRow();
    void clickNearby(const MacBrowser::NearbyMac& mac);
    void askForCode(const std::string& name, const std::string& kind, std::function<void(const std::string&)> connect);
    void closeSheet();
    void hold(bool on);
    void manualChanged();

    ViewerCoordinator& viewer_;
    OVPage* page_;
    QWidget* nearbySection_ = nullptr;
    QVBoxLayout* nearbyColumn_ = nullptr;
    OVSectionTitle* nearbyTitle_ = nullptr;
    QWidget* nearbyBody_ = nullptr;
    ConnectPageModel::NearbyContent nearbyContent_ = ConnectPageModel::NearbyContent::nothingFound;
    QWidget* grid_ = nullptr;
    std::vector<NearbyMacCard*> cards_;
    QWidget* pairedSection_ = nullptr;
    QVBoxLayout* pairedColumn_ = nullptr;
    std::vector<PairedMacRow*> rows_;
    QLineEdit* manualHost_ = nullptr;
    QLineEdit* manualCode_ = nullptr;
    QPushButton* manualConnect_ = nullptr;
    QPointer<PairingCodeSheet> sheet_;
    bool holding_ = false;
    int viewerToken_ = 0, browserToken_ = 0, pairedToken_ = 0;
};
