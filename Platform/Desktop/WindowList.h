#pragma once
// The desktop's top-level windows and virtual desktops as the window manager publishes them (EWMH):
// what lies under a point, which window is active, raising a window, switching desktops and showing
// the desktop, and every managed window with the work area for moving windows back into reach. Used by
// the host's input injector on its "corvex.input.ax" queue and by the window rescue on the main thread;
// one X connection per instance, calls serialised by the instance.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class WindowList {
public:
    // _NET_WM_WINDOW_TYPE, reduced to what the raise rules need. `unknown` = no type published
    // (EWMH treats such a managed window as normal).
    enum class WindowType { normal, dialog, dock, desktop, other, unknown };

    struct Window {
        unsigned long id = 0;
        // The owning process on this machine: the window's _NET_WM_PID, else its client leader's
        // (WM_CLIENT_LEADER). None where neither says, or where WM_CLIENT_MACHINE names another host
        // (the number would be a process there).
        std::optional<int32_t> pid;
        WindowType type = WindowType::unknown;
        // Frame rectangle in root coordinates (the client area grown by _NET_FRAME_EXTENTS).
        double x = 0, y = 0, width = 0, height = 0;
        // Viewable now: false while minimised or on another desktop.
        bool shown = true;

        bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
    };

    // A rectangle in root coordinates.
    struct Area {
        int32_t x = 0, y = 0, width = 0, height = 0;
    };

    struct Desktops {
        uint32_t current = 0;
        uint32_t count = 0;
    };

    virtual ~WindowList() = default;

    // True when an EWMH window manager runs (_NET_SUPPORTING_WM_CHECK names a live window).
    [[nodiscard]] virtual bool hasWindowManager() = 0;
    // Visible managed windows, front first (_NET_CLIENT_LIST_STACKING, hidden ones left out).
    [[nodiscard]] virtual std::vector<Window> windowsFrontToBack() = 0;
    // Every window the window manager manages (_NET_CLIENT_LIST), minimised ones and those on other
    // desktops included, oldest first.
    [[nodiscard]] virtual std::vector<Window> managedWindows() = 0;
    // The current desktop's work area (_NET_WORKAREA): the root less the room panels and docks reserve.
    // None when the window manager publishes none.
    [[nodiscard]] virtual std::optional<Area> workArea() = 0;
    // _NET_ACTIVE_WINDOW, when set.
    [[nodiscard]] virtual std::optional<Window> activeWindow() = 0;
    // Asks the window manager to activate (raise and focus) the window, as a pager would.
    virtual bool activate(unsigned long windowID) = 0;

    [[nodiscard]] virtual std::optional<Desktops> desktops() = 0;
    virtual bool setCurrentDesktop(uint32_t index) = 0;
    [[nodiscard]] virtual std::optional<bool> showingDesktop() = 0;
    virtual bool setShowingDesktop(bool showing) = 0;

    // Asks the window manager to move a window's frame to root position (x, y) and, when given, to
    // resize the frame to width × height (_NET_MOVERESIZE_WINDOW, as a pager would). False when the
    // request could not be sent; the window manager may still adjust the result.
    virtual bool moveResize(unsigned long windowID, int x, int y, std::optional<int> width,
                            std::optional<int> height)
    {
        (void)windowID, (void)x, (void)y, (void)width, (void)height;
        return false;
    }

    // A list over the named display ($DISPLAY when empty); none when it cannot be opened.
    [[nodiscard]] static std::shared_ptr<WindowList> create(const std::string& displayName = {});
};
