#pragma once
// The lock state of the X server's core keyboard as XKB holds it (what the keyboard's lights show),
// read through the toolkit's own Xlib connection. Call from the toolkit's thread.

struct _XDisplay;

namespace KeyboardLocks {

// Whether Caps Lock is locked on; false when the server cannot say (no XKB).
bool capsLockOn(_XDisplay* display);

}  // namespace KeyboardLocks
