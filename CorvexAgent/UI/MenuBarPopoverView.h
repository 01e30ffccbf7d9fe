#pragma once
// The content of the popover that opens from the status icon, 320 wide: who this computer is and
// which version runs; whether others can reach it (a notice of what is missing, then the controlling
// device or the pairing code with a copy button); the hosts this computer controls or can control (live
// sessions, up to three recent paired hosts, a row to connect to another one); and a footer that
// opens the main window, Settings, or quits. Its decisions are PopoverModel's.
//
// Main thread. Built once by the shell's popover host and kept with it; it observes the panel state,
// the coordinator, its paired store and discovery until destroyed. It owns no data: every action is
// a panel callback, a session call or one of the two closures the host passes in.

#include "CorvexAgent/UI/CopiedFlag.h"
#include "CorvexAgent/UI/LiveSessionParts.h"
#include "CorvexAgent/UI/MainWindowModel.h"
#include "CorvexAgent/UI/OVComponents.h"

#include <functional>
#include <memory>
#include <optional>

class PanelState;
class ViewerCoordinator;
class ViewerSession;
struct PairedMac;

// The row of one live viewer session: its state dot, "Controlling <name>", its rates and a Disconnect
// button. It follows the session's published state (the rates change about once a second) for as
// long as it lives.
class PopoverSessionRow : public QWidget {
public:
    explicit PopoverSessionRow(const std::shared_ptr<ViewerSession>& session, QWidget* parent = nullptr);

    QString statsText() const { return parts_.stats()->text(); }
    QAbstractButton* disconnectButton() const { return parts_.disconnectButton(); }

private:
    LiveSessionParts parts_;
};

class MenuBarPopoverView : public QWidget {
public:
    MenuBarPopoverView(PanelState& panel, ViewerCoordinator& viewer, DispatchQueuePtr mainQueue,
                       std::function<void(MainSection)> openMain, std::function<void(const PairedMac&)> connectRecent,
                       QWidget* parent = nullptr);
    ~MenuBarPopoverView() override;

    void refresh();
    // For tests.
    QAbstractButton* copyButton() const { return copy_; }
    bool codeCopied() const { return copied_.isSet(); }
    QList<QAbstractButton*> recentRows() const { return recents_; }
    QAbstractButton* addRow() const { return add_; }
    QList<PopoverSessionRow*> sessionRows() const { return sessionRows_; }
    QWidget* updatePill() const { return updatePill_; }
    QString codeText() const;

private:
    QWidget* header();
    QWidget* thisMacSection();
    QWidget* remoteSection();
    QWidget* footer();

    PanelState& panel_;
    ViewerCoordinator& viewer_;
    std::function<void(MainSection)> openMain_;
    std::function<void(const PairedMac&)> connectRecent_;
    CopiedFlag copied_;
    QWidget* body_ = nullptr;
    QAbstractButton* copy_ = nullptr;
    QLabel* code_ = nullptr;
    QWidget* updatePill_ = nullptr;
    QList<QAbstractButton*> recents_;
    QAbstractButton* add_ = nullptr;
    QList<PopoverSessionRow*> sessionRows_;
    int panelToken_ = 0, viewerToken_ = 0, pairedToken_ = 0, browserToken_ = 0;
};
