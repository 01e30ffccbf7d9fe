#pragma once
// The Pasteboard of the desktop program: the CLIPBOARD selection through QClipboard. Our own writes
// carry their marker types as extra MIME formats, which X11 offers to other clients as targets of the
// same names. The change count is ours: it moves on every QClipboard::dataChanged (Qt learns of other
// owners through XFixes selection events) and on our own writes.
//
// Queue: the main thread only (create, every call, the change handler). Needs a live QGuiApplication.
// Ownership: the program makes one after the QApplication and shares it; it must be destroyed on the
// main thread before the application.

#include "Platform/Qt/Pasteboard.h"

#include <memory>

class QObject;

class QtPasteboard final : public Pasteboard {
public:
    static std::shared_ptr<QtPasteboard> create();
    ~QtPasteboard() override;

    int64_t changeCount() const override { return changeCount_; }
    std::vector<std::string> types() const override;
    std::optional<std::string> string() const override;
    [[nodiscard]] bool write(const PasteboardItem& item) override;
    void setChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

private:
    QtPasteboard();
    void changed();

    std::unique_ptr<QObject> context_;  // scopes the signal connection to this object
    int64_t changeCount_ = 0;
    std::function<void()> handler_;
};
