#pragma once
// Synthetic input for the host's X display: pointer motion, buttons, keys by X keycode and Unicode
// text. The host's input injector owns one per session (through its event tap) and calls it from the
// session queue, the momentum queue and the main queue; implementations serialise calls themselves.
//
// Events posted here come from the server's XTEST devices, which is how the local key watcher tells
// them apart from the user's own input (see XTestDevices).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class EventPoster {
public:
    struct Point {
        int x = 0;
        int y = 0;
        bool operator==(const Point&) const = default;
    };

    virtual ~EventPoster() = default;

    // Moves the pointer to root-window coordinates (the global display space, in pixels).
    virtual void motion(int x, int y) = 0;
    // Presses or releases an X pointer button: 1 left, 3 right, 4/5 wheel up/down, 6/7 wheel left/right.
    virtual void button(int xButton, bool down) = 0;
    // Presses or releases a key by X keycode.
    virtual void key(uint8_t xKeycode, bool down) = 0;
    // The keycode of the key the server's keymap names `xkbKeyName` ("AC01", "UP", or an alias of
    // one), as the keymap is now: the names are read again after the server changes its keyboard.
    // None when the server has no such key.
    [[nodiscard]] virtual std::optional<uint8_t> keycode(std::string_view xkbKeyName) = 0;
    // Types each code point as one press and release, whatever the keyboard layout and whatever
    // lock keys (Caps Lock) or layout group the host has switched on: characters the layout lacks
    // are typed by binding their keysyms to spare keycodes, one keymap change for each batch of
    // them. The host's lock and group state is as before afterwards. Code points with no keysym
    // (most control characters) are skipped.
    virtual void typeText(const std::u32string& text) = 0;
    // How many code points of `text` typeText would leave out because the desktop cannot type them
    // (its keyboard layout lacks them and it cannot be given them). Zero for posters that type any
    // character.
    [[nodiscard]] virtual size_t untypableCount(const std::u32string& text) const {
        (void)text;
        return 0;
    }
    // How many code points from the start of `text` typeText types with at most one keymap change
    // (at least one).
    [[nodiscard]] virtual size_t textBatchLength(const std::u32string& text) = 0;
    // Seconds until typeText can type that first batch without waiting inside: the spare keycodes it
    // needs were pressed too recently to be bound again (the client the keys went to may not have
    // looked them up yet). When that wait ends sooner (the client has answered for those keys),
    // `sooner` is called once, on any thread; a later call replaces it. Zero for posters that never
    // wait.
    [[nodiscard]] virtual double textBatchWait(const std::u32string& text, std::function<void()> sooner) {
        (void)text;
        (void)sooner;
        return 0;
    }
    // Gives the spare keycodes bound by typeText back their empty mapping. Called once typing has
    // been idle for a while, so that clients still looking up the last keys see their keysyms.
    virtual void restoreKeyboardMapping() = 0;

    // The pointer position in root coordinates, or none when it cannot be read.
    [[nodiscard]] virtual std::optional<Point> pointerPosition() = 0;
    // Moves the pointer without a synthetic device event (a warp).
    virtual void warpPointer(int x, int y) = 0;

    // An XTest poster on the named display ($DISPLAY when empty); none when the display cannot be
    // opened or lacks XTest.
    [[nodiscard]] static std::shared_ptr<EventPoster> create(const std::string& displayName = {});
};
