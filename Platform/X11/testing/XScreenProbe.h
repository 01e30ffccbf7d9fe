#pragma once
// A small X client for tests that look at the screen: it paints the desktop (the root window's
// background) one colour, reads back what the server shows in a rectangle of the root window, opens
// ordinary coloured windows for the window manager to place, and tells whether a window manager runs.
// Owned by the test that makes it; single-threaded.

#include "Platform/Desktop/DisplaySystem.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class XScreenProbe {
public:
    // Opens the display ($DISPLAY when empty); none when that fails.
    [[nodiscard]] static std::unique_ptr<XScreenProbe> create(const std::string& displayName);
    ~XScreenProbe();

    // Colours are 0xRRGGBB.
    void paintDesktop(uint32_t rgb);
    // What the server shows in `rect` of the root window, row by row.
    std::vector<uint32_t> read(const DisplayRect& rect);
    enum class Kind {
        managed,  // an application window: framed, placed and raised by the window manager
        popup,    // a menu or notification: override-redirect, mapped on top by the server itself
    };
    // Maps a window filled with `rgb` at `rect`; a managed one is then asked to become the active
    // window (which raises it). Waits until it is viewable, and a managed one framed (false after five
    // seconds). Destroyed with the probe.
    bool openWindow(const DisplayRect& rect, uint32_t rgb, Kind kind);
    // An application window at `rect` for the window manager to manage, unmapped until shown. With
    // `pid` it names that process of this machine (_NET_WM_PID, WM_CLIENT_MACHINE); without, it names
    // none. Waits until it is framed and viewable; 0 after 20 s. Destroyed with the probe.
    unsigned long openClient(const DisplayRect& rect, std::optional<int32_t> pid);
    // A dock along the top of `rect`, `height` tall, that reserves its room from other windows
    // (_NET_WM_STRUT_PARTIAL), as a desktop's top bar does. Waits until the work area of the first
    // desktop leaves that room out; false after 20 s.
    bool openTopPanel(const DisplayRect& rect, int height);
    // Asks the window manager to minimise the window (ICCCM iconify) and waits until it is no longer
    // viewable; false after 20 s.
    bool minimise(unsigned long window);
    // Asks the window manager to put the window on desktop `index` (_NET_WM_DESKTOP) and waits until it
    // is no longer viewable; false after 20 s.
    bool sendToDesktop(unsigned long window, uint32_t index);
    // The window manager's frame around the window in root coordinates, as the server has it (the
    // frame window's geometry, borders included); the window's own where it is not framed.
    std::optional<DisplayRect> frameOf(unsigned long window);
    // Whether a window manager announces itself (EWMH) on this display.
    bool windowManagerRunning();
    // Waits until the window manager frames a window mapped now: one that has only just announced
    // itself may still be starting and let a request go by. False after 20 s.
    bool windowManagerReady();

private:
    struct Impl;
    explicit XScreenProbe(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
