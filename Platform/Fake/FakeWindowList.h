#pragma once
// WindowList double for tests: windows, active window and desktops are plain fields; requests are
// recorded. Single-threaded tests only.

#include "Platform/Desktop/WindowList.h"

#include <functional>
#include <string>
#include <vector>

class FakeWindowList final : public WindowList {
public:
    bool hasWindowManager() override { return windowManager; }
    // The shown ones of `windows`.
    std::vector<Window> windowsFrontToBack() override;
    std::vector<Window> managedWindows() override {
        std::vector<Window> listed = windows;
        if (afterListing) afterListing();
        return listed;
    }
    std::optional<Area> workArea() override { return area; }
    std::optional<Window> activeWindow() override;
    bool activate(unsigned long windowID) override;
    std::optional<Desktops> desktops() override { return desktopState; }
    bool setCurrentDesktop(uint32_t index) override;
    std::optional<bool> showingDesktop() override { return showing; }
    bool setShowingDesktop(bool value) override;
    // Moves the listed window (and resizes it when asked) and records "move <id> x y [w h]".
    bool moveResize(unsigned long windowID, int x, int y, std::optional<int> width, std::optional<int> height) override;

    bool windowManager = true;
    std::vector<Window> windows;                  // front first, hidden ones (shown = false) included
    std::optional<Area> area;                     // the work area
    std::optional<unsigned long> activeID;        // one of `windows`
    std::optional<Desktops> desktopState = Desktops{0, 4};
    std::optional<bool> showing = false;
    std::vector<std::string> requests;            // "activate 7", "desktop 2", "showing 1", "move 7 10 20"
    std::function<void()> afterListing;           // the window manager acting after a listing was read
};
