#pragma once
// The compositor's seat as its Wayland clients see it. A remote-desktop session's keyboard and
// pointer are new input devices of the seat: on a desktop with none of its own (a headless session)
// clients get a keyboard and a pointer only once the seat announces them, and input sent before they
// have taken them reaches no client. Only Platform/Gnome uses it.

#include <string>

namespace WaylandSeat {

// Waits until the seat at the Wayland socket `socketPath` offers clients both a keyboard and a
// pointer, for at most `timeoutMs`; true once it does, false with *error when it did not in time or
// the compositor cannot be reached. Blocks the caller.
bool awaitKeyboardAndPointer(const std::string& socketPath, int timeoutMs, std::string* error);

}  // namespace WaylandSeat
