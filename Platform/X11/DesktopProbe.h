#pragma once
// Questions about the X desktop the host session's watchers ask, and the announcements that tell them
// when to ask again: the name of the pointer's current cursor (XFixes) and its changes, the
// application whose window is active (EWMH _NET_ACTIVE_WINDOW and its WM_CLASS), and keeping the screen saver and display power saving off
// while the desktop is streamed (MIT-SCREEN-SAVER suspend) or waking it when a viewer gets in (DPMS).
//
// Queue: one probe per queue (its own X connection, used only there; the program uses the main
// queue). Owned by whoever binds the host environment.

#include "Platform/Core/DispatchQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class DesktopProbe {
public:
    struct ActiveApplication {
        std::string name;       // the application's .desktop Name, else its WM_CLASS class
        std::string className;  // WM_CLASS class, the application's identity
    };

    // Nothing when the display cannot be opened (`displayName` empty: $DISPLAY).
    static std::unique_ptr<DesktopProbe> open(const std::string& displayName = {});
    ~DesktopProbe();
    DesktopProbe(const DesktopProbe&) = delete;
    DesktopProbe& operator=(const DesktopProbe&) = delete;

    // The cursor theme name of the pointer's current image ("left_ptr", "xterm", ...); an empty
    // string for an unnamed image; nothing when XFixes cannot tell, which includes a cursor whose
    // client has quit (a root cursor set by xsetroot or a window manager that is gone): the server
    // refuses its image until the pointer shows another, and watchCursor announces that change.
    std::optional<std::string> cursorName();
    // The application of the active window; nothing without a window manager that reports one.
    std::optional<ActiveApplication> activeApplication();

    // Suspends the screen saver and display blanking until the token is destroyed. Nothing when the
    // server lacks the extension. Tokens nest (the server counts suspensions per client).
    std::shared_ptr<void> suspendScreenSaver();
    // Calls `activated` on `queue` each time the window manager announces an active window (a new value
    // of the root window's _NET_ACTIVE_WINDOW), until the returned token is destroyed, on any queue
    // (destruction stops and joins the watch's thread). The watch has its own connection and thread.
    // Nothing when the display cannot be opened.
    static std::shared_ptr<void> watchActivations(const std::string& displayName, DispatchQueuePtr queue,
                                                  std::function<void()> activated);
    // Calls `changed` on `queue` with the cursor name (as cursorName() gives it) each time the image
    // the pointer shows changes: the server announces it (XFixes cursor notification), nothing is
    // polled. Same lifetime rules as watchActivations. Nothing when the display cannot be opened or
    // lacks XFixes.
    static std::shared_ptr<void> watchCursor(const std::string& displayName, DispatchQueuePtr queue,
                                             std::function<void(const std::string& cursorName)> changed);

    // Wakes the display as local input would: restarts the screen saver's idle count (ending a running
    // saver) and forces display power on when the server has DPMS.
    void wakeDisplay();

private:
    struct State;
    explicit DesktopProbe(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The Name (localised for `language` when the entry has one) of the .desktop entry whose
// StartupWMClass or file name matches `wmClass`, searched in the XDG data folders; nothing when none.
std::optional<std::string> desktopEntryName(const std::string& wmClass, const std::string& language = {});
