#pragma once
// A small X client for tests that look at the screen: it paints the desktop (the root window's
// background) one colour, reads back what the server shows in a rectangle of the root window, opens
// ordinary coloured windows for the window manager to place, and tells whether a window manager runs.
// Owned by the test that makes it; single-threaded.

#include "Platform/X11/DisplaySystem.h"

#include <cstdint>
#include <memory>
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
    // Whether a window manager announces itself (EWMH) on this display.
    bool windowManagerRunning();

private:
    struct Impl;
    explicit XScreenProbe(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
