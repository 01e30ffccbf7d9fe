#pragma once
// PhysicalDisplayCurtain: while a viewer works on our own virtual display and the physical outputs
// stay on, covers every physical screen with a black panel that says this computer is being
// controlled remotely, by whom, and offers a button that ends the remote control. It reports whether
// every active physical display is really covered; that status reaches the viewer.
// It never covers our own virtual display or the display mirroring it.
//
// Queue: the main thread only. One shared instance (created by the shell with the real panels);
// the session display orchestration shows and hides it, the shell installs both callbacks. Screen
// changes and the end button reach it weakly.

#include "CorvexAgent/Display/CurtainWindows.h"
#include "CorvexKit/DisplayMessages.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class PhysicalDisplayCurtain : public std::enable_shared_from_this<PhysicalDisplayCurtain> {
public:
    struct Environment {
        DispatchQueuePtr mainQueue;
        std::unique_ptr<CurtainWindows> windows;
        std::function<std::optional<DisplayID>()> virtualID;
        std::function<std::optional<DisplayID>()> mirrorID;
        std::function<bool(DisplayID)> isOwnedVirtual;
        std::function<std::optional<DisplayDescription>(DisplayID)> display;
        // nullopt when the list cannot be read
        std::function<std::optional<std::vector<DisplayDescription>>()> activeDisplays;
    };
    // Qt panels over the given display system, DisplayTarget's values, the process's main queue.
    static Environment systemEnvironment(std::shared_ptr<DisplaySystem> displays);

    static std::shared_ptr<PhysicalDisplayCurtain> create(Environment environment);
    // The shell's instance; nullptr until it installs one.
    static std::shared_ptr<PhysicalDisplayCurtain> shared();
    static void setShared(std::shared_ptr<PhysicalDisplayCurtain> curtain);

    // Covers the physical screens, leaving `excluding` (our virtual display) uncovered.
    void show(std::optional<DisplayID> excluding, const std::string& viewerName);
    void hide();

    PhysicalCurtainStatus status() const { return status_; }
    bool requested() const { return requested_; }

    std::function<void()> onStatusChanged;
    std::function<void()> onEndSession;

private:
    explicit PhysicalDisplayCurtain(Environment environment);
    void apply();
    bool isOwnOrItsMirror(DisplayID id) const;
    void setStatus(PhysicalCurtainStatus status);
    void removeWindows();

    Environment environment_;
    bool requested_ = false;
    PhysicalCurtainStatus status_ = PhysicalCurtainStatus::off;
    std::set<DisplayID> windows_;
    std::optional<DisplayID> excludedDisplayID_;
    std::string viewerName_;
    bool observing_ = false;
};
