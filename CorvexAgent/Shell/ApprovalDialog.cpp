#include "CorvexAgent/Shell/ApprovalDialog.h"

#include "CorvexAgent/Host/HostHooks.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {
// The widest a device's name is shown in the question, in pixels: a longer one ends in "…" there,
// so it can neither widen the dialog past the screen nor push its buttons away.
constexpr int kNameWidest = 320;

// The questions on screen by ticket, each with the answer it still owes. Main thread only.
struct Shown {
    QPointer<QMessageBox> box;
    std::shared_ptr<std::function<void(bool)>> answer;
};
std::map<uint64_t, Shown>& shown() {
    static std::map<uint64_t, Shown> questions;
    return questions;
}

}  // namespace

void ApprovalDialog::install() {
    auto prompt = [](const Approval::Request& request, std::function<void(bool)> completion) {
        Approval::Request asked = request;
        const QFontMetrics metrics(QApplication::font("QMessageBox"));
        asked.deviceName =
            metrics.elidedText(QString::fromStdString(request.deviceName), Qt::ElideRight, kNameWidest).toStdString();
        const Approval::Texts texts = Approval::texts(asked);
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
        const uint64_t ticket = request.ticket;
        QObject::connect(box, &QMessageBox::finished, [box, accept, answer, ticket](int) {
            if (ticket != 0) shown().erase(ticket);
            if (*answer) std::exchange(*answer, nullptr)(box->clickedButton() == accept);
        });
        if (ticket != 0) shown()[ticket] = Shown{box, answer};
        box->show();
        box->raise();
        box->activateWindow();
    };
    // The asker has gone: the box closes without an answer, so nothing it would have approved is stored.
    auto withdraw = [](uint64_t ticket) {
        const auto found = shown().find(ticket);
        if (found == shown().end()) return;
        const Shown question = found->second;
        shown().erase(found);
        *question.answer = nullptr;
        if (question.box) question.box->done(QMessageBox::Cancel);
    };
    Approval::install(prompt, withdraw);
}
