#include "Platform/X11/XErrorTrap.h"

#include "Platform/Core/Log.h"

#include <X11/Xlib.h>

#include <mutex>
#include <string>

namespace {
thread_local XErrorTrap* currentTrap = nullptr;
}

struct XErrorTrapAccess {
    static int handle(Display* display, XErrorEvent* event)
    {
        XErrorTrap* trap = currentTrap;
        // Only the trap of this thread on this connection takes the error; others are logged.
        while (trap && trap->display_ != display) trap = trap->previous_;
        if (trap) {
            if (trap->errorCode_ == 0) {
                trap->errorCode_ = event->error_code;
                trap->requestCode_ = event->request_code;
                trap->minorCode_ = event->minor_code;
            }
            return 0;
        }
        Log::error("X11", "unexpected X error " + std::to_string(int(event->error_code)) + " on request " +
                              std::to_string(int(event->request_code)) + "." +
                              std::to_string(int(event->minor_code)));
        return 0;
    }
};

namespace {

// Xlib calls this when a connection breaks, then the connection's exit handler. Debian's default here
// ends the process before a connection's own exit handler (XSetIOErrorExitHandler) can run; this one
// only logs, so the exit handler decides: ours note the loss, the default one still exits.
int logBrokenConnection(Display* display)
{
    Log::error("X11", std::string("connection to X display ") + DisplayString(display) + " broken");
    return 0;
}

}  // namespace

void XErrorTrap::installHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(&XErrorTrapAccess::handle);
        XSetIOErrorHandler(&logBrokenConnection);
    });
}

XErrorTrap::XErrorTrap(_XDisplay* display) : display_(display), previous_(currentTrap)
{
    installHandler();
    currentTrap = this;
}

XErrorTrap::~XErrorTrap()
{
    if (display_) XSync(display_, False);
    currentTrap = previous_;
}

int XErrorTrap::finish()
{
    if (display_) XSync(display_, False);
    return errorCode_;
}
