#pragma once
// One synthetic input event as the input injector builds it, before the event tap turns it into X
// input: the pointer, scroll and key events of a viewer's messages, with the fields the injection
// rules speak about (click state, drag deltas, modifier flags, wheel amounts, scroll and momentum
// phases). Plain value, any thread.

#include "CorvexKit/InputMessages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct InjectedEvent {
    enum class Type {
        mouseMoved,
        leftMouseDragged,
        leftMouseDown,
        leftMouseUp,
        rightMouseDown,
        rightMouseUp,
        scrollWheel,
        keyDown,
        keyUp,
        overviewKey,      // a tap of the key that opens the desktop's overview
        desktopKeys,      // the keys of one of the desktop's own shortcuts (keyNames)
        releaseKeyboard,  // lets go of every key the tap holds (session end)
    };

    Type type = Type::mouseMoved;
    // Pointer events: position in the global display space (root pixels).
    double x = 0;
    double y = 0;
    int64_t clickState = 1;
    // Drag deltas, set only on a drag with a previous position.
    std::optional<int64_t> deltaX;
    std::optional<int64_t> deltaY;

    // Modifier flags (EventFlags). When `setsModifiers` is true the flags state what the viewer
    // holds and the tap makes the host keyboard match them; otherwise the keyboard is left alone
    // (events the host generates itself: momentum, watchdog ends, releases).
    uint64_t flags = 0;
    bool setsModifiers = false;

    // Scroll: wheel 1 vertical, wheel 2 horizontal, in wheel clicks; positive is up / left.
    int32_t wheel1 = 0;
    int32_t wheel2 = 0;
    int scrollPhase = 0;    // 1 began, 2 changed, 4 ended, 0 none
    int momentumPhase = 0;  // 1 begin, 2 continue, 3 end, 0 none

    // Keys: the key position (Mac virtual key code); `text` replaces the key when not empty.
    uint16_t keyCode = 0;
    std::u32string text;
    // desktopKeys: XKB key names, pressed in order and released in reverse.
    std::vector<std::string> keyNames;
};

namespace EventFlags {
inline constexpr uint64_t command = KeyModifiers::commandFlag;
inline constexpr uint64_t option = KeyModifiers::optionFlag;
inline constexpr uint64_t control = KeyModifiers::controlFlag;
inline constexpr uint64_t shift = KeyModifiers::shiftFlag;

// The flags of a modifier set; bits without meaning are ignored and an absent set gives none.
constexpr uint64_t from(std::optional<KeyModifiers> modifiers) { return modifiers ? modifiers->platformFlags() : 0; }
}  // namespace EventFlags
