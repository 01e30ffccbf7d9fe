#pragma once
// The main window's page for this computer as a host: who controls it now (with send-file and
// disconnect while someone does), what the desktop offers the host, the pairing code with a copy button, the addresses
// and port, the virtual-display switch and the trusted devices with a revoke button each. It reads
// the panel state and calls its callbacks; the decisions are ThisMacModel's.
//
// Main thread. Created by the main window when the page is shown; observes the panel state until it
// is destroyed. The copy mark's reset is a main-queue work item that holds the mark weakly.

#include "CorvexAgent/UI/CopiedFlag.h"
#include "CorvexAgent/UI/OVComponents.h"

#include <memory>

class PanelState;
class QClipboard;

class ThisMacView : public QWidget {
public:
    ThisMacView(PanelState& panel, DispatchQueuePtr mainQueue, QWidget* parent = nullptr);
    ~ThisMacView() override;

    void refresh();
    // For tests: the copy button, the virtual-display switch, the cards in their current order.
    QPushButton* copyButton() const { return copy_; }
    OVSwitch* virtualDisplaySwitch() const { return virtualSwitch_; }
    QList<QWidget*> blocks() const;
    QString heroTitle() const;

private:
    QWidget* heroCard();
    QWidget* pairingCard();
    QWidget* networkCard();
    QWidget* requirementsCard();
    QWidget* virtualDisplayCard();
    QWidget* trustedCard();
    void copyCode();

    PanelState& panel_;
    CopiedFlag copied_;
    OVPage* page_;
    QWidget* body_ = nullptr;
    QPushButton* copy_ = nullptr;
    OVSwitch* virtualSwitch_ = nullptr;
    QLabel* heroTitle_ = nullptr;
    int token_ = 0;
};
