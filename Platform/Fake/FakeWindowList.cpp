#include "Platform/Fake/FakeWindowList.h"

std::vector<WindowList::Window> FakeWindowList::windowsFrontToBack() {
    std::vector<Window> shown;
    for (const auto& window : windows) {
        if (window.shown) shown.push_back(window);
    }
    return shown;
}

std::optional<WindowList::Window> FakeWindowList::activeWindow() {
    if (!activeID) return std::nullopt;
    for (const auto& window : windows) {
        if (window.id == *activeID) return window;
    }
    return std::nullopt;
}

bool FakeWindowList::activate(unsigned long windowID) {
    requests.push_back("activate " + std::to_string(windowID));
    return true;
}

bool FakeWindowList::setCurrentDesktop(uint32_t index) {
    requests.push_back("desktop " + std::to_string(index));
    return true;
}

bool FakeWindowList::setShowingDesktop(bool value) {
    requests.push_back(std::string("showing ") + (value ? "1" : "0"));
    return true;
}

bool FakeWindowList::moveResize(unsigned long windowID, int x, int y, std::optional<int> width,
                                std::optional<int> height) {
    std::string request = "move " + std::to_string(windowID) + " " + std::to_string(x) + " " + std::to_string(y);
    if (width && height) request += " " + std::to_string(*width) + " " + std::to_string(*height);
    requests.push_back(request);
    for (auto& window : windows) {
        if (window.id != windowID) continue;
        window.x = x;
        window.y = y;
        if (width && height) {
            window.width = *width;
            window.height = *height;
        }
    }
    return true;
}
