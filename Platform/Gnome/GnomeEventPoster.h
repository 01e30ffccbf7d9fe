#pragma once
// Synthetic input for a GNOME Wayland desktop, through a remote-desktop session of the compositor.
// Keys go by evdev code (an X keycode less 8, as XKB numbers them), text by keysym (the compositor
// finds a key for it on its current layout, GnomeKeyboardLayout), and the pointer by absolute position on the monitor
// under it. Absolute positions are given against a screen-cast stream of the session that sends them:
// each monitor there when the poster starts is recorded by a stream of its own session (nothing reads
// those), and our own virtual monitors, made and made again by the display system, are reached
// through the remote-desktop session that records them (GnomeVirtualMonitors' pointer routes).
// Key names resolve against the standard evdev key positions, which do not depend on the layout.
//
// create() returns at once; the first event posted waits (a few seconds at most) until the clients
// have been offered the session's keyboard and pointer (on a desktop with none of its own they appear
// with it) and given a moment to take them, so that it reaches them. Buttons and wheel steps go through the session whose pointer
// motion placed last, so that they land where it went.

#include "Platform/Gnome/GnomeCursorProbe.h"
#include "Platform/Gnome/GnomeDesktop.h"
#include "Platform/Desktop/EventPoster.h"

#include <memory>
#include <string>

class GnomeEventPoster final : public EventPoster {
public:
    // None with *error when the compositor's remote-desktop service cannot be reached.
    static std::shared_ptr<GnomeEventPoster> create(const GnomeDesktop& desktop, std::string* error);
    ~GnomeEventPoster() override;

    void motion(int x, int y) override;
    void button(int xButton, bool down) override;
    void key(uint8_t xKeycode, bool down) override;
    [[nodiscard]] std::optional<uint8_t> keycode(std::string_view xkbKeyName) override;
    // Characters the compositor's current keyboard layout lacks are left out (it cannot type them),
    // and the log says how many.
    void typeText(const std::u32string& text) override;
    // How many code points of `text` typeText leaves out.
    [[nodiscard]] size_t untypableCount(const std::u32string& text) const override;
    // Text by keysym changes no keymap: any text is one batch.
    size_t textBatchLength(const std::u32string& text) override { return text.empty() ? 1 : text.size(); }
    void restoreKeyboardMapping() override {}
    // Where the pointer is as the compositor reports it (the cursor probe, GnomeCursorProbe::shared()
    // unless `useCursorProbe` names another), also after the local user moved it; else where this
    // poster last put it.
    [[nodiscard]] std::optional<Point> pointerPosition() override;
    void useCursorProbe(std::shared_ptr<GnomeCursorProbe> probe);
    void warpPointer(int x, int y) override { motion(x, y); }

    struct State;

private:
    GnomeEventPoster() = default;
    std::unique_ptr<State> state_;
};
