#pragma once
// The main queue of the desktop program: blocks run on the Qt event loop's thread, in order, between
// UI events. Installed with MainQueue::install once the QApplication exists; everything the Parts
// run "on the main thread" (pasteboard, windows, dialogs, the status item) comes through here.
//
// Thread-safe: any thread may post. Needs a live QCoreApplication; blocks posted after it quits are
// dropped.

#include "Platform/Core/DispatchQueue.h"

class QtMainQueue final : public DispatchQueue {
public:
    static std::shared_ptr<QtMainQueue> create();

    const std::string& label() const override { return label_; }
    void async(std::function<void()> fn) override;
    WorkItemPtr asyncAfter(double seconds, std::function<void()> fn) override;
    void sync(const std::function<void()>& fn) override;
    bool isCurrent() const override;
    double now() const override;

private:
    QtMainQueue() = default;
    std::string label_ = "main";
};
