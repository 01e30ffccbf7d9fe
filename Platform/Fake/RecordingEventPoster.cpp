#include "Platform/Fake/RecordingEventPoster.h"

#include <algorithm>
#include <cstdio>

void RecordingEventPoster::motion(int x, int y) {
    calls.push_back("motion " + std::to_string(x) + " " + std::to_string(y));
    pointer = Point{x, y};
}

void RecordingEventPoster::button(int xButton, bool down) {
    calls.push_back("button " + std::to_string(xButton) + (down ? " down" : " up"));
}

void RecordingEventPoster::key(uint8_t xKeycode, bool down) {
    calls.push_back("key " + std::to_string(xKeycode) + (down ? " down" : " up"));
    auto it = std::find(keysDown.begin(), keysDown.end(), xKeycode);
    if (down && it == keysDown.end()) keysDown.push_back(xKeycode);
    if (!down && it != keysDown.end()) keysDown.erase(it);
}

void RecordingEventPoster::typeText(const std::u32string& text) {
    std::string line = "text";
    for (char32_t cp : text) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, " U+%04X", unsigned(cp));
        line += buffer;
    }
    calls.push_back(line);
}

void RecordingEventPoster::restoreKeyboardMapping() { calls.push_back("restore"); }

void RecordingEventPoster::warpPointer(int x, int y) {
    calls.push_back("warp " + std::to_string(x) + " " + std::to_string(y));
    pointer = Point{x, y};
}
