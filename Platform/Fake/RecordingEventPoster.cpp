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
    std::string name = std::to_string(xKeycode);
    for (const auto& [keyName, code] : keycodes) {
        if (code == xKeycode) name = keyName;
    }
    calls.push_back("key " + name + (down ? " down" : " up"));
    auto it = std::find(keysDown.begin(), keysDown.end(), xKeycode);
    if (down && it == keysDown.end()) keysDown.push_back(xKeycode);
    if (!down && it != keysDown.end()) keysDown.erase(it);
}

std::optional<uint8_t> RecordingEventPoster::keycode(std::string_view xkbKeyName) {
    if (missingKeys.count(xkbKeyName)) return std::nullopt;
    if (auto it = keycodes.find(xkbKeyName); it != keycodes.end()) return it->second;
    int next = 8;
    for (const auto& [name, code] : keycodes) next = std::max(next, code + 1);
    if (next > 255) return std::nullopt;
    keycodes.emplace(std::string(xkbKeyName), uint8_t(next));
    return uint8_t(next);
}

size_t RecordingEventPoster::untypableCount(const std::u32string& text) const {
    return size_t(std::count_if(text.begin(), text.end(), [this](char32_t cp) { return untypable.count(cp) > 0; }));
}

void RecordingEventPoster::typeText(const std::u32string& text) {
    std::string line = "text";
    for (char32_t cp : text) {
        if (untypable.count(cp)) continue;
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, " U+%04X", unsigned(cp));
        line += buffer;
    }
    calls.push_back(line);
}

size_t RecordingEventPoster::textBatchLength(const std::u32string& text) {
    if (textBatch == 0) return std::max<size_t>(text.size(), 1);
    return std::min(text.size(), textBatch);
}

void RecordingEventPoster::restoreKeyboardMapping() { calls.push_back("restore"); }

void RecordingEventPoster::warpPointer(int x, int y) {
    calls.push_back("warp " + std::to_string(x) + " " + std::to_string(y));
    pointer = Point{x, y};
}
