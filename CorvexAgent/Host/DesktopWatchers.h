#pragma once
// The two watchers that tell the viewer about the host's desktop while a session runs: the pointer's
// shape (read at start, then taken from each change the display server announces; reported when its
// name changes) and the application in front (reported at start and at every activation the window
// manager announces). Neither polls: a still desktop costs them nothing.
//
// Queue: each watcher samples on the queue it is given (the main queue in the program) and calls
// onChange there; the session hops onto its own queue to send. Owned by the host session from its
// begin until its close, which stops them (stop() may be called from any thread).

#include "Platform/Core/DispatchQueue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The application in front: its name for people, and its identity (the X window class).
struct FrontApplication {
    std::string name;
    std::string applicationID;
    bool operator==(const FrontApplication&) const = default;
};

class CursorShapeWatcher : public std::enable_shared_from_this<CursorShapeWatcher> {
public:
    // Calls its argument on the watcher's queue with the new cursor name each time the pointer's
    // image changes, until the returned token is destroyed (the program binds the server's cursor
    // notifications).
    using ChangeSource = std::function<std::shared_ptr<void>(std::function<void(const std::string& cursorName)> changed)>;

    // The viewer's shape for a cursor theme name: "arrow", "iBeam", "pointingHand", "openHand",
    // "resizeLeftRight", "resizeUpDown" or "crosshair"; any unknown name is "arrow".
    static std::string shapeForCursorName(std::string_view cursorName);

    // Listens to `changes` first, then reads the current name once on the queue (so no change between
    // the two is lost); from then on only announced changes are looked at. Without a source only that
    // first reading is made.
    static std::shared_ptr<CursorShapeWatcher> start(DispatchQueuePtr queue,
                                                     std::function<std::optional<std::string>()> cursorName,
                                                     const ChangeSource& changes,
                                                     std::function<void(const std::string& shape)> onChange);
    void stop() { stopped_ = true; }
    // Reads the current cursor name and reports its shape if it changed (nothing when unreadable).
    void sample();
    // An announced cursor name; reports its shape if it changed.
    void cursorChanged(const std::string& cursorName);
    const std::string& lastShape() const { return lastShape_; }

private:
    CursorShapeWatcher() = default;

    DispatchQueuePtr queue_;
    std::function<std::optional<std::string>()> cursorName_;
    std::function<void(const std::string&)> onChange_;
    std::shared_ptr<void> changes_;  // released with the watcher
    std::string lastShape_ = "arrow";
    std::atomic<bool> stopped_{false};
};

class FrontAppWatcher : public std::enable_shared_from_this<FrontAppWatcher> {
public:
    // Calls its argument on the watcher's queue at each activation until the returned token is
    // destroyed (the program binds the window manager's announcements).
    using ActivationSource = std::function<std::shared_ptr<void>(std::function<void()> activated)>;

    // Reports the current front application at once (when there is one), then the one in front at
    // each activation, as often as activations come. Without a source only the first report is made.
    static std::shared_ptr<FrontAppWatcher> start(DispatchQueuePtr queue,
                                                  std::function<std::optional<FrontApplication>()> frontApplication,
                                                  const ActivationSource& activations,
                                                  std::function<void(const FrontApplication&)> onChange);
    void stop() { stopped_ = true; }
    void sample();

private:
    FrontAppWatcher() = default;

    DispatchQueuePtr queue_;
    std::function<std::optional<FrontApplication>()> frontApplication_;
    std::function<void(const FrontApplication&)> onChange_;
    std::shared_ptr<void> activations_;  // released with the watcher
    std::atomic<bool> stopped_{false};
};
