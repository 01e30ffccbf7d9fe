#pragma once
// WindowRescue: when our virtual display goes away, windows of other applications that were on it can
// end up outside every physical display, out of the local user's reach. This remembers which windows
// lay on the virtual display just before it is destroyed and, once the arrangement has been restored,
// asks the window manager to move those no longer visible enough onto the main physical display.
//
// One thread only. In the agent, one per process, owned by the session display orchestration and
// shared with the arrangement code, which calls rescueIfNeeded() after each restore and
// clearCandidates() when its restore cycle ends; in the helper, the guard of a killed agent's display
// remembers the windows on it before removing it and rescues them once the arrangement is back.
// Window ids are "<pid>:<X window id>", both decimal; pid 0 where the window names no process of this
// machine.

#include "CorvexKit/DisplayLayoutRect.h"
#include "CorvexKit/OffscreenWindowRescue.h"
#include "Platform/Desktop/DisplaySystem.h"
#include "Platform/Desktop/WindowList.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class WindowRescue {
public:
    static constexpr double kPollInterval = 0.05;

    struct Environment {
        std::shared_ptr<WindowList> windows;        // null: nothing can be moved
        std::shared_ptr<DisplaySystem> displays;
        int32_t ownProcessID = 0;                   // our own windows are never touched
        std::function<double()> now;                // seconds, monotonic
        std::function<void(double)> sleep;          // blocks the caller (quit only)
        std::function<void(const std::string&)> diagnostics;  // one line each
    };

    // Our pid, the uptime clock, a real sleep and standard error.
    static Environment systemEnvironment(std::shared_ptr<WindowList> windows, std::shared_ptr<DisplaySystem> displays);

    explicit WindowRescue(Environment environment);

    // Adds the windows that overlap our virtual display `id` (a display with our identity) to the
    // candidates, minimised ones and those on other desktops included.
    void rememberWindows(std::optional<DisplayID> id);
    // Moves candidates that no physical display shows enough of onto the main physical display.
    void rescueIfNeeded();
    // Waits (blocking, polling) until no display with our identity is active or `timeout` passed, then
    // rescueIfNeeded(). For the quit sequence.
    void rescueAfterDisplayRemoval(double timeout);
    void clearCandidates() { candidates_.clear(); }
    // Moves the windows on our virtual display `id` that reach past its edges into space no display
    // shows back inside it, shrunk where larger: after our display changed, say got smaller. The
    // number of windows moved.
    size_t bringInside(std::optional<DisplayID> id);
    const std::set<std::string>& candidates() const { return candidates_; }

    // The visible area of the main physical display in global coordinates: its part of the window
    // manager's work area, or without one the display less a title bar's height at the top.
    std::optional<DisplayLayoutRect> mainPhysicalVisibleRect() const;

private:
    struct AppWindow {
        RescueWindow frame;       // global coordinates
        unsigned long windowID = 0;
        int32_t pid = 0;
    };
    std::vector<AppWindow> listAppWindows() const;
    // Root-window position of the global origin.
    std::pair<int, int> rootOrigin() const;
    void apply(const std::vector<RescuePlacement>& placements, const std::vector<AppWindow>& windows);
    void say(const std::string& line) const;

    Environment env_;
    std::set<std::string> candidates_;
};
