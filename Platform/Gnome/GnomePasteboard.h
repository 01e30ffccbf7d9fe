#pragma once
// The clipboard of a GNOME Wayland desktop, through the compositor's remote-desktop clipboard: what
// any program on the desktop copies is read from the compositor as it is asked for; what we write is
// offered to the desktop and handed over whenever a program pastes. The change count moves on every
// owner change the compositor reports, and on our own writes.
//
// Queue: owner changes are delivered on the queue given at creation (the program's main queue), and
// every call is made from it. Handing our content over runs on a thread of its own, so a paste never
// waits for that queue.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Gnome/GnomeDesktop.h"
#include "Platform/Qt/Pasteboard.h"

#include <memory>
#include <string>

class GnomePasteboard final : public Pasteboard {
public:
    // None with *error when the compositor's remote-desktop clipboard cannot be used.
    static std::shared_ptr<GnomePasteboard> create(const GnomeDesktop& desktop, DispatchQueuePtr queue, std::string* error);
    ~GnomePasteboard() override;

    int64_t changeCount() const override;
    std::vector<std::string> types() const override;
    std::optional<std::string> string() const override;
    [[nodiscard]] bool write(const PasteboardItem& item) override;
    void setChangeHandler(std::function<void()> handler) override;

    struct State;

private:
    GnomePasteboard() = default;
    std::shared_ptr<State> state_;
};
