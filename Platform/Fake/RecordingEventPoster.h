#pragma once
// EventPoster double for tests: records every call in order as a readable line and keeps a pointer
// position the test can set. Its keyboard knows every key name: each name gets a keycode of its own
// on first lookup (from 8 up, or what the test put in `keycodes`), except the names in `missingKeys`.
// Single-threaded tests only.

#include "Platform/Desktop/EventPoster.h"

#include <map>
#include <set>
#include <string>
#include <vector>

class RecordingEventPoster final : public EventPoster {
public:
    void motion(int x, int y) override;
    void button(int xButton, bool down) override;
    void key(uint8_t xKeycode, bool down) override;
    std::optional<uint8_t> keycode(std::string_view xkbKeyName) override;
    void typeText(const std::u32string& text) override;
    size_t untypableCount(const std::u32string& text) const override;
    size_t textBatchLength(const std::u32string& text) override;
    double textBatchWait(const std::u32string&, std::function<void()> sooner) override {
        textSooner = std::move(sooner);
        return textWait;
    }
    void restoreKeyboardMapping() override;
    std::optional<Point> pointerPosition() override { return pointer; }
    void warpPointer(int x, int y) override;

    // Calls so far, e.g. "motion 10 20", "button 1 down", "key LFSH up" (a key by its name, or by
    // number when no name has that keycode), "text U+0416", "restore", "warp 5 5".
    std::vector<std::string> calls;
    // X keycodes currently down (pressed and not yet released).
    std::vector<uint8_t> keysDown;
    // What pointerPosition() answers; motion and warp move it.
    std::optional<Point> pointer = Point{0, 0};
    // The keyboard: key name -> keycode, and names the keyboard lacks.
    std::map<std::string, uint8_t, std::less<>> keycodes;
    std::set<std::string, std::less<>> missingKeys;
    // Characters the keyboard cannot type: typeText leaves them out, as a desktop whose layout lacks them.
    std::set<char32_t> untypable;
    // How many code points one keymap change types; 0 = any text.
    size_t textBatch = 0;
    // What textBatchWait answers: seconds until the next batch's spare keys are free.
    double textWait = 0;
    // What the last textBatchWait was given to call when the wait ends sooner.
    std::function<void()> textSooner;

    void clear() { calls.clear(); }
};
