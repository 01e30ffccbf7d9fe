#include "DisplayOutputRecovery/WindowRescue.h"

#include "Platform/Core/Uptime.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

namespace {

int32_t rounded(double v) { return int32_t(std::lround(v)); }

// Window types the desktop's own shell uses (panels, docks, the desktop, notifications, splash
// screens) are never remembered or moved; untyped managed windows count as normal ones.
bool isApplicationWindow(WindowList::WindowType type)
{
    using T = WindowList::WindowType;
    return type == T::normal || type == T::dialog || type == T::unknown;
}

// The active displays that are not ours, in the display system's order, in global coordinates.
std::vector<DisplayLayoutRect> physicalRects(DisplaySystem* displays)
{
    std::vector<DisplayLayoutRect> rects;
    if (!displays) return rects;
    auto active = displays->activeDisplays();
    if (!active) return rects;
    for (const auto& d : *active) {
        if (d.hasOwnIdentity()) continue;
        // The bounds, not the mode: a rotated output's mode is the unrotated size.
        rects.push_back({"id:" + std::to_string(d.id), d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height, d.main});
    }
    return rects;
}

}  // namespace

WindowRescue::Environment WindowRescue::systemEnvironment(std::shared_ptr<WindowList> windows,
                                                          std::shared_ptr<DisplaySystem> displays)
{
    Environment env;
    env.windows = std::move(windows);
    env.displays = std::move(displays);
    env.ownProcessID = int32_t(::getpid());
    env.now = [] { return Uptime::now(); };
    env.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    env.diagnostics = [](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    };
    return env;
}

WindowRescue::WindowRescue(Environment environment) : env_(std::move(environment)) {}

void WindowRescue::say(const std::string& line) const
{
    if (env_.diagnostics) env_.diagnostics(line);
}

std::pair<int, int> WindowRescue::rootOrigin() const
{
    if (!env_.displays) return {0, 0};
    auto active = env_.displays->activeDisplays();
    if (!active || active->empty()) return {0, 0};
    const auto& d = active->front();
    return {d.rootBounds.x - d.bounds.x, d.rootBounds.y - d.bounds.y};
}

std::vector<WindowRescue::AppWindow> WindowRescue::listAppWindows() const
{
    std::vector<AppWindow> result;
    if (!env_.windows) return result;
    const auto [ox, oy] = rootOrigin();
    // Minimised windows and those on other desktops too: they come back where they are when the user
    // restores them or switches desktop.
    for (const auto& w : env_.windows->managedWindows()) {
        if (!isApplicationWindow(w.type)) continue;
        // A window whose process is unknown (no _NET_WM_PID on it or its client leader, or a client of
        // another machine) is not ours: ours always name their process. It goes by process id 0.
        const int32_t pid = w.pid.value_or(0);
        if (pid < 0 || (pid != 0 && pid == env_.ownProcessID)) continue;
        if (!(w.width > 0) || !(w.height > 0)) continue;
        AppWindow a;
        a.windowID = w.id;
        a.pid = pid;
        a.frame.id = std::to_string(pid) + ":" + std::to_string(w.id);
        a.frame.x = rounded(w.x - ox);
        a.frame.y = rounded(w.y - oy);
        a.frame.width = rounded(w.width);
        a.frame.height = rounded(w.height);
        result.push_back(a);
    }
    return result;
}

void WindowRescue::rememberWindows(std::optional<DisplayID> id)
{
    if (!id || !env_.displays) return;
    auto d = env_.displays->display(*id);
    if (!d || !d->active || !d->hasOwnIdentity()) return;
    DisplayLayoutRect region{"virtual", d->bounds.x, d->bounds.y, d->bounds.width, d->bounds.height, false};
    for (const auto& w : listAppWindows()) {
        if (OffscreenWindowRescue::intersectionArea(w.frame, region) > 0) candidates_.insert(w.frame.id);
    }
}

std::optional<DisplayLayoutRect> WindowRescue::mainPhysicalVisibleRect() const
{
    auto physical = physicalRects(env_.displays.get());
    if (physical.empty()) return std::nullopt;
    DisplayLayoutRect main = physical.front();
    for (const auto& rect : physical) {
        if (rect.isMain) {
            main = rect;
            break;
        }
    }
    main.isMain = true;
    // The window manager's work area leaves out the room panels and docks reserve.
    if (auto area = env_.windows ? env_.windows->workArea() : std::nullopt) {
        const auto [ox, oy] = rootOrigin();
        const int64_t left = std::max<int64_t>(main.x, int64_t(area->x) - ox);
        const int64_t top = std::max<int64_t>(main.y, int64_t(area->y) - oy);
        const int64_t right = std::min<int64_t>(int64_t(main.x) + main.width, int64_t(area->x) - ox + area->width);
        const int64_t bottom = std::min<int64_t>(int64_t(main.y) + main.height, int64_t(area->y) - oy + area->height);
        if (right > left && bottom > top) {
            main.x = int32_t(left);
            main.y = int32_t(top);
            main.width = int32_t(right - left);
            main.height = int32_t(bottom - top);
            return main;
        }
    }
    // Without one, leave the title-bar height free at the top, where desktop panels usually sit.
    main.y += OffscreenWindowRescue::defaultTitleBarHeight;
    main.height = std::max<int32_t>(1, main.height - OffscreenWindowRescue::defaultTitleBarHeight);
    return main;
}

void WindowRescue::rescueIfNeeded()
{
    if (candidates_.empty()) return;
    if (!env_.windows || !env_.windows->hasWindowManager()) {
        say("[WindowRescue] AX not trusted, skip offscreen rescue\n");
        return;
    }
    auto physical = physicalRects(env_.displays.get());
    if (physical.empty()) return;
    DisplayLayoutRect target = physical.front();
    if (auto visible = mainPhysicalVisibleRect()) target = *visible;

    std::vector<AppWindow> windows;
    std::vector<RescueWindow> frames;
    for (const auto& w : listAppWindows()) {
        if (!candidates_.count(w.frame.id)) continue;
        windows.push_back(w);
        frames.push_back(w.frame);
    }
    auto placements = OffscreenWindowRescue::placements(frames, physical, target,
                                                        OffscreenWindowRescue::defaultCascadeStep,
                                                        OffscreenWindowRescue::defaultTitleBarHeight,
                                                        OffscreenWindowRescue::defaultMinVisibleWidth);
    if (placements.empty()) return;
    apply(placements, windows);
    say("[WindowRescue] moved " + std::to_string(placements.size()) + " window(s) onto the main physical display\n");
}

size_t WindowRescue::bringInside(std::optional<DisplayID> id)
{
    if (!id || !env_.displays || !env_.windows || !env_.windows->hasWindowManager()) return 0;
    const auto active = env_.displays->activeDisplays();
    if (!active) return 0;
    std::optional<DisplayLayoutRect> ours;
    std::vector<DisplayLayoutRect> others;
    for (const auto& d : *active) {
        const DisplayLayoutRect rect{"id:" + std::to_string(d.id), d.bounds.x, d.bounds.y, d.bounds.width,
                                     d.bounds.height, d.main};
        if (d.id == *id && d.hasOwnIdentity()) {
            ours = rect;
        } else {
            others.push_back(rect);
        }
    }
    if (!ours) return 0;
    const auto windows = listAppWindows();
    std::vector<RescueWindow> frames;
    for (const auto& w : windows) frames.push_back(w.frame);
    const auto placements = OffscreenWindowRescue::placementsInside(frames, *ours, others);
    if (placements.empty()) return 0;
    apply(placements, windows);
    say("[WindowRescue] brought " + std::to_string(placements.size()) + " window(s) inside our virtual display\n");
    return placements.size();
}

void WindowRescue::apply(const std::vector<RescuePlacement>& placements, const std::vector<AppWindow>& windows)
{
    // A placement names the window it was computed for: it is moved as it is now, even when the window
    // manager moved it meanwhile (it puts minimised windows back when it handles the screen's change).
    std::map<std::string, const AppWindow*> byID;
    for (const auto& w : windows) byID[w.frame.id] = &w;
    const auto [ox, oy] = rootOrigin();
    for (const auto& placement : placements) {
        auto found = byID.find(placement.id);
        if (found == byID.end() || found->second->windowID == 0) {
            say("[WindowRescue] no window for " + placement.id + ", skip\n");
            continue;
        }
        std::optional<int> width, height;
        if (placement.resized) {
            width = placement.width;
            height = placement.height;
        }
        (void)env_.windows->moveResize(found->second->windowID, placement.x + ox, placement.y + oy, width, height);
    }
}

void WindowRescue::rescueAfterDisplayRemoval(double timeout)
{
    if (candidates_.empty()) return;
    const double deadline = (env_.now ? env_.now() : 0) + timeout;
    while (env_.now && env_.now() < deadline) {
        bool ownActive = false;
        if (env_.displays) {
            if (auto active = env_.displays->activeDisplays()) {
                for (const auto& d : *active) ownActive = ownActive || d.hasOwnIdentity();
            }
        }
        if (!ownActive) break;
        if (env_.sleep) env_.sleep(kPollInterval);
    }
    rescueIfNeeded();
}
