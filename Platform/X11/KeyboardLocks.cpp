#include "Platform/X11/KeyboardLocks.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace KeyboardLocks {

bool capsLockOn(_XDisplay* display) {
    if (!display) return false;
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return false;
    return (state.locked_mods & LockMask) != 0;
}

}  // namespace KeyboardLocks
