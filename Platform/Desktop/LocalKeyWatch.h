#pragma once
// LocalKeyWatch: listens, without grabbing, to the Escape key of the local user's own keyboards, so
// that a user facing switched-off screens can take them back by holding Esc. XInput2 raw key events
// are used because they arrive whoever has the focus or a grab; presses that come from an XTEST
// device (what the host injects for a viewer, or any other client's synthetic input) are not the
// local user's and are dropped here.
//
// Threads: a reader thread of its own waits on a private X connection; events and the loss of that
// connection are delivered on the queue given at start. isEscapeDown may be called from any thread.
// Owned by the Esc monitor; destroying it stops the reader and closes the connection.

#include "Platform/Core/DispatchQueue.h"

#include <functional>
#include <memory>
#include <string>

class LocalKeyWatch {
public:
    struct Event {
        bool down = false;    // press (true) or release
        bool repeat = false;  // an auto-repeated press while the key is already down
    };

    virtual ~LocalKeyWatch() = default;

    // Whether the local keyboards hold Escape down now (as the last local events left it).
    virtual bool isEscapeDown() const = 0;

    // Starts watching the X display `displayName` ($DISPLAY when empty). nullptr when there is no
    // server or it lacks XInput 2. `onLost` runs once when the connection breaks; no event follows it.
    static std::unique_ptr<LocalKeyWatch> start(DispatchQueuePtr queue, std::function<void(const Event&)> onEscape,
                                                std::function<void()> onLost, const std::string& displayName = {});
};
