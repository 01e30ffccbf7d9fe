#include "CorvexAgent/Shell/ApprovalDialog.h"

#include "CorvexAgent/Host/HostHooks.h"

#include <QMessageBox>
#include <QPushButton>

#include <memory>
#include <string>
#include <utility>

void ApprovalDialog::install() {
    Approval::install([](const Approval::Request& request, std::function<void(bool)> completion) {
        const Approval::Texts texts = Approval::texts(request);
        // Device names come from the peer: both texts are shown as plain text, never as markup
        // (the informative line would otherwise be taken for rich text when it looks like it).
        std::string text = texts.message;
        if (!texts.informative.empty()) text += "\n\n" + texts.informative;
        auto* box = new QMessageBox(QMessageBox::Warning, "Orvane", QString::fromStdString(text));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setTextFormat(Qt::PlainText);
        QPushButton* accept = box->addButton(QString::fromStdString(texts.acceptButton), QMessageBox::AcceptRole);
        QPushButton* decline = box->addButton(QString::fromStdString(texts.declineButton), QMessageBox::RejectRole);
        box->setDefaultButton(decline);
        box->setEscapeButton(decline);
        box->setWindowModality(Qt::ApplicationModal);
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
        auto answer = std::make_shared<std::function<void(bool)>>(std::move(completion));
        QObject::connect(box, &QMessageBox::finished, [box, accept, answer](int) {
            if (*answer) std::exchange(*answer, nullptr)(box->clickedButton() == accept);
        });
        box->show();
        box->raise();
        box->activateWindow();
    });
}
