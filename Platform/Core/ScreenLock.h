#pragma once
// Locks the desktop session with the desktop's own lock: the login manager's lock first, then the
// screen saver's. Runs the tools with a fixed argument list (no shell) and waits for them.

namespace ScreenLock {
// True when a lock mechanism reported success. False means the screen is not known to be locked.
[[nodiscard]] bool lock();
}  // namespace ScreenLock
