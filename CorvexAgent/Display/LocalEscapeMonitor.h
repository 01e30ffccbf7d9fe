#pragma once
// LocalEscapeMonitor: the way back for a local user facing switched-off screens. While it runs,
// holding Esc on a local keyboard for one second calls onHold; presses injected for a viewer never
// count (the key watch drops them). If the watch breaks, onLost tells the owner, which then must not
// keep the outputs off.
//
// Queue: the main queue; key events arrive there from the watch, and the hold check runs there.
// Owned by the display privacy controller for the life of the process; its callbacks hold the
// controller weakly.

#include "Platform/Desktop/DesktopBackend.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Desktop/LocalKeyWatch.h"

#include <functional>
#include <memory>

class LocalEscapeMonitor : public std::enable_shared_from_this<LocalEscapeMonitor> {
public:
    // Starts a key watch delivering on the given queue; nullptr when none can run.
    using WatchFactory = std::function<std::unique_ptr<LocalKeyWatch>(
        DispatchQueuePtr queue, std::function<void(const LocalKeyWatch::Event&)> onEscape, std::function<void()> onLost)>;

    static constexpr double kHoldSeconds = 1.0;

    // The watch of a desktop backend: the X11 watch on $DISPLAY; on the GNOME backend the kernel's
    // keyboard devices, where this user can read one now (else none); none without a desktop. Without
    // a watch the host offers neither the outputs' switch-off nor the curtain.
    static WatchFactory systemWatchFactory(DesktopBackend backend);
    static std::shared_ptr<LocalEscapeMonitor> create(DispatchQueuePtr mainQueue, WatchFactory factory);

    std::function<void()> onHold;
    std::function<void()> onLost;

    // Installs the watch if there is none. True when it is listening; a watch that was lost is not
    // re-created, so this stays false until stop().
    [[nodiscard]] bool start();
    // Cancels a pending hold check and removes the watch.
    void stop();
    // A watch can be asked for on this desktop (false: no local Esc way back exists here).
    bool canWatch() const { return bool(factory_); }

private:
    LocalEscapeMonitor(DispatchQueuePtr mainQueue, WatchFactory factory);
    void handle(uint64_t generation, const LocalKeyWatch::Event& event);
    void watchLost(uint64_t generation);

    DispatchQueuePtr mainQueue_;
    WatchFactory factory_;
    std::unique_ptr<LocalKeyWatch> watch_;
    bool enabled_ = false;
    uint64_t generation_ = 0;  // events of a removed watch still queued find a newer generation
    WorkItemPtr hold_;
};
