#pragma once
// The desktop's top-level windows and virtual desktops as the window manager publishes them (EWMH):
// what lies under a point, which window is active, raising a window, switching desktops and showing
// the desktop. Used by the host's input injector on its "corvex.input.ax" queue; one X connection per
// instance, calls serialised by the instance.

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
        std::optional<int32_t> pid;  // _NET_WM_PID
        WindowType type = WindowType::unknown;
        // Frame rectangle in root coordinates (the client area grown by _NET_FRAME_EXTENTS).
        double x = 0, y = 0, width = 0, height = 0;

        bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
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
