#pragma once
// A small X client for input tests: one override-redirect window at a fixed place, holding the
// keyboard focus, that records the pointer and key events it receives (with the text each key
// types under the server's current keymap). Owned by the test that makes it; single-threaded.

#include <memory>
#include <optional>
#include <string>
#include <vector>

class XEventRecorder {
public:
    struct Event {
        enum class Type { keyPress, keyRelease, buttonPress, buttonRelease, motion };
        Type type = Type::motion;
        int x = 0;  // window coordinates
        int y = 0;
        int rootX = 0;
        int rootY = 0;
        unsigned button = 0;
        unsigned keycode = 0;
        unsigned state = 0;    // X modifier mask at the event
        std::u32string text;   // what a key press types (empty for others)
        unsigned long keysym = 0;  // a key event's keysym at the first level (XLookupKeysym, index 0)
        unsigned long typedKeysym = 0;  // the keysym a key press types with its state (level 3 with AltGr)
        unsigned long deviceTime = 0;
    };

    static constexpr unsigned shiftMask = 1;
    static constexpr unsigned controlMask = 4;
    static constexpr unsigned altMask = 8;  // Mod1
    static constexpr unsigned superMask = 64;  // Mod4

    // Opens the display ($DISPLAY when empty) and maps the window; none when that fails.
    [[nodiscard]] static std::unique_ptr<XEventRecorder> create(const std::string& displayName, int x, int y,
                                                                 int width, int height);
    ~XEventRecorder();

    // Events received until nothing arrived for `quietMs`, or `timeoutMs` passed.
    std::vector<Event> collect(int quietMs = 200, int timeoutMs = 5000);

    // From now on the window lists _NET_WM_PING in WM_PROTOCOLS and collect() answers pings, in the
    // order of the events, as Qt and GTK windows do; with `answer` false it lists them and never
    // answers, as a hung or careless client would.
    void answerPings(bool answer = true);
    // collect() takes this long over each key press before it looks the key up, as a busy client
    // would (the lookup then sees the keymap as it is by then).
    void setKeyPressDelay(int microseconds);
    // From now on key presses go through the locale's input method as a text field's would (Xlib's
    // own, with the Compose table of the UTF-8 locale): dead keys and compose sequences give their
    // composed text, and the dead keys themselves no event. False when no input method opens.
    bool composeWithInputMethod();
    // Gives the keyboard focus to whatever window the pointer is over, and puts the pointer on this
    // window: keys still come here, through the focus following the pointer.
    void focusFollowsPointer();

    struct Size {
        int width = 0;
        int height = 0;
    };
    [[nodiscard]] Size rootSize() const;

    // What a local press of `keycode` gives without modifiers: the server keymap's keysym at the first
    // group and level (0 for none).
    [[nodiscard]] unsigned long keysymOf(unsigned keycode) const;
    // Latches Caps Lock on or off, as the local user's Caps Lock key would, and reads it.
    void setCapsLock(bool on);
    [[nodiscard]] bool capsLock() const;
    // Latches a layout group, as a local group-latch key would (0: none latched), and reads it.
    void setLatchedGroup(int group);
    [[nodiscard]] int latchedGroup() const;
    // A keysym's name ("Up", "a"), for messages.
    [[nodiscard]] static std::string keysymName(unsigned long keysym);

private:
    struct Impl;
    explicit XEventRecorder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
