#pragma once
// CurtainWindows: the windowing side of the physical display curtain: which screens the desktop
// shows, and one black, borderless, always-on-top panel per covered screen with the remote-control
// notice and an end button. The curtain decides what to cover; this only makes and places panels.
//
// Queue: the main (Qt) thread only. Owned by the curtain. create() gives the Qt Widgets panels;
// tests use a fake.

#include "Platform/Desktop/DisplaySystem.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CurtainWindows {
public:
    struct Screen {
        DisplayID id = 0;
        DisplayRect frame;  // in the desktop's (root window) coordinates
    };

    virtual ~CurtainWindows() = default;

    // The screens whose display can be told (screens that match no display are left out).
    virtual std::vector<Screen> screens() = 0;
    // Makes the panel for `id` if there is none (a panel keeps the viewer name it was made with),
    // frames it to `frame` and raises it. True when the X server then shows it exactly at `frame`
    // with no other window above it there.
    virtual bool cover(DisplayID id, const DisplayRect& frame, const std::string& viewerName,
                       std::function<void()> onEnd) = 0;
    // Hides and forgets the panel of `id`, if any.
    virtual void remove(DisplayID id) = 0;
    // Calls `changed` on the main thread after screens are added, removed or change geometry, until
    // called again with an empty function.
    virtual void observeScreens(std::function<void()> changed) = 0;

    // Qt Widgets panels on the running QApplication, kept above every other window. Screens are
    // matched to displays by the server's monitor name for them (what Qt names its screens), else by
    // connector. Without a QApplication, no screen is listed and nothing is covered; off X11 nothing
    // counts as covered.
    static std::unique_ptr<CurtainWindows> create(std::shared_ptr<DisplaySystem> displays);
};
