#pragma once
// TopmostWindows: keeps some of our own top-level windows above every other window of the X server,
// and tells whether one of them really covers a rectangle of the screen. Window managers stack the
// windows they manage among themselves; a window that bypasses the manager (override-redirect) starts
// on top, but a window mapped or raised later lands above it. A reader thread on a private connection
// watches the root window's children and raises the kept windows again whenever another one is mapped
// or restacked.
//
// Threads: keep, paintBlack and covers belong to one thread (the toolkit's, whose connection they sync
// first); the reader thread only raises. Destroying the object stops the reader and closes both
// connections; the windows themselves are left as they are.

#include "Platform/Desktop/DisplaySystem.h"

#include <cstdint>
#include <memory>
#include <vector>

struct _XDisplay;

class TopmostWindows {
public:
    using WindowID = uint64_t;

    virtual ~TopmostWindows() = default;

    // The windows to keep on top (an empty list stops keeping any). Raised at once and after every
    // map or restack of another window.
    virtual void keep(std::vector<WindowID> windows) = 0;
    // Gives `window` a black background in the server, so it is black from the moment it is mapped,
    // before its owner paints it.
    virtual void paintBlack(WindowID window) = 0;
    // True when `window` (or the top-level window holding it) is viewable exactly at `frame`, in root
    // coordinates, and no viewable window other than the kept ones lies above it over any part of `frame`.
    virtual bool covers(WindowID window, const DisplayRect& frame) = 0;

    // Watches the server `toolkit` is connected to. `toolkit` is the connection that creates and maps
    // the windows (a toolkit's Xlib connection): it is synced before every query, so the server has
    // seen everything that connection asked for. nullptr when no connection can be opened.
    static std::unique_ptr<TopmostWindows> create(_XDisplay* toolkit);
};
