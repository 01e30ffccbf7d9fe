#pragma once
// Scoped capture of X protocol errors. Xlib's default handler ends the process on any error; the first
// XErrorTrap installs a process-wide handler that records the error for the trap open on the calling
// thread (or logs it when none is open) and returns, so a refused request never kills the program.
//
//   XErrorTrap trap(display);
//   XRRSetCrtcConfig(...);
//   if (int code = trap.finish()) { ...roll back... }
//
// Used on whichever thread issues the X requests; one trap per thread at a time (traps nest).
// No X headers here: the display is passed as an opaque pointer.

struct _XDisplay;

class XErrorTrap {
public:
    explicit XErrorTrap(_XDisplay* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Syncs with the server so every request sent so far has been answered, then returns the first
    // error code seen since the trap opened (0 for none). The trap stays open.
    int finish();
    // The first error's request codes, for logs.
    int requestCode() const { return requestCode_; }
    int minorCode() const { return minorCode_; }

    // Installs the process-wide handlers without opening a trap (idempotent). Backends call it once.
    // A broken connection is then only logged and left to that connection's XSetIOErrorExitHandler
    // (the default one still ends the process).
    static void installHandler();

private:
    friend struct XErrorTrapAccess;
    _XDisplay* display_;
    XErrorTrap* previous_;
    int errorCode_ = 0;
    int requestCode_ = 0;
    int minorCode_ = 0;
};
