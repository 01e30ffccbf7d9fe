#pragma once
// EventPoster double for tests: records every call in order as a readable line and keeps a pointer
// position the test can set. Single-threaded tests only.

#include "Platform/X11/EventPoster.h"

#include <string>
#include <vector>

class RecordingEventPoster final : public EventPoster {
public:
    void motion(int x, int y) override;
    void button(int xButton, bool down) override;
    void key(uint8_t xKeycode, bool down) override;
    void typeText(const std::u32string& text) override;
    void restoreKeyboardMapping() override;
    std::optional<Point> pointerPosition() override { return pointer; }
    void warpPointer(int x, int y) override;

    // Calls so far, e.g. "motion 10 20", "button 1 down", "key 37 up", "text U+0416", "restore", "warp 5 5".
    std::vector<std::string> calls;
    // X keycodes currently down (pressed and not yet released).
    std::vector<uint8_t> keysDown;
    // What pointerPosition() answers; motion and warp move it.
    std::optional<Point> pointer = Point{0, 0};

    void clear() { calls.clear(); }
};
