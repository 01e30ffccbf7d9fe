#pragma once
// The small dialog in which the user types another computer's six-digit pairing code. It keeps the
// field to digits, at most six, lets the user confirm (Connect or Return) only with exactly six, and
// hands the code (in ASCII digits) to its caller. It never closes itself: the caller closes it in
// both callbacks. Escape closes it without calling onCancel.
//
// Main thread; a window-modal dialog owned by the page that opened it (Qt parent).

#include <QDialog>

#include <functional>
#include <string>

class QLineEdit;
class QPushButton;

class PairingCodeSheet : public QDialog {
public:
    PairingCodeSheet(const std::string& macName, const std::string& kind, std::function<void(const std::string&)> onConnect,
                     std::function<void()> onCancel, QWidget* parent = nullptr);

    QLineEdit* codeField() const { return field_; }
    QPushButton* connectButton() const { return connect_; }
    QPushButton* cancelButton() const { return cancel_; }
    QString title() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void filter();

    std::function<void(const std::string&)> onConnect_;
    std::function<void()> onCancel_;
    QLineEdit* field_;
    QPushButton* connect_;
    QPushButton* cancel_;
    class QLabel* title_;
};
