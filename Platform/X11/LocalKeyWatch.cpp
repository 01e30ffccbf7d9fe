#include "Platform/X11/LocalKeyWatch.h"

#include "Platform/Core/Log.h"
#include "Platform/X11/XErrorTrap.h"
#include "Platform/X11/XTestDevices.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kLogCategory = "LocalKeys";

class X11LocalKeyWatch final : public LocalKeyWatch {
public:
    X11LocalKeyWatch(Display* display, int opcode, int escape, XTestDevices injected, DispatchQueuePtr queue,
                     std::function<void(const Event&)> onEscape, std::function<void()> onLost, int wake[2])
        : display_(display),
          opcode_(opcode),
          escape_(escape),
          injected_(std::move(injected)),
          queue_(std::move(queue)),
          onEscape_(std::move(onEscape)),
          onLost_(std::move(onLost)),
          wakeRead_(wake[0]),
          wakeWrite_(wake[1]) {
        // A server that goes away must not end the program (Xlib's default exit): the reader notices
        // the flag and reports the loss.
        XErrorTrap::installHandler();
        XSetIOErrorExitHandler(display_, &X11LocalKeyWatch::connectionBroken, this);
        reader_ = std::thread([this] { run(); });
    }

    ~X11LocalKeyWatch() override {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
        reader_.join();
        ::close(wakeRead_);
        ::close(wakeWrite_);
        if (!lost_) {
            XCloseDisplay(display_);
            return;
        }
        // XCloseDisplay on a dead server's connection ends the process (its final sync fails) or
        // blocks on the lock Xlib's I/O error path leaves taken. The socket is closed; the connection
        // itself is kept, unused, for the rest of the process (once per lost server).
        ::close(ConnectionNumber(display_));
        static std::mutex abandonedMutex;
        static std::vector<Display*> abandoned;
        std::lock_guard guard(abandonedMutex);
        abandoned.push_back(display_);
    }

    bool isEscapeDown() const override { return escapeDown_.load(); }

private:
    // The reader thread owns every Xlib call on this connection after construction.
    void run() {
        const int fd = ConnectionNumber(display_);
        while (true) {
            // Xlib may read the end of the stream along with the last events (or fail a device
            // query); its exit handler then sets `broken_` and no further Xlib call may be made.
            while (!broken_ && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (!broken_) handle(event);
            }
            if (broken_) return lost();
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || fds[1].revents) return;
            if (fds[0].revents & (POLLHUP | POLLERR)) return lost();
            // Xlib ends the process when it reads end of file from the server: look first.
            char peek;
            const ssize_t got = ::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return lost();
        }
    }

    static void connectionBroken(Display*, void* self) { static_cast<X11LocalKeyWatch*>(self)->broken_ = true; }

    void lost() {
        lost_ = true;
        Log::error(kLogCategory, "Connection to the X server lost; the Esc watch stops");
        escapeDown_ = false;
        if (queue_ && onLost_) queue_->async(onLost_);
    }

    void handle(XEvent& event) {
        if (event.type != GenericEvent || event.xcookie.extension != opcode_) return;
        if (!XGetEventData(display_, &event.xcookie)) return;
        const int type = event.xcookie.evtype;
        if (type == XI_HierarchyChanged) {
            // Another client may have added XTEST devices with a new master.
            if (auto devices = XTestDevices::query(display_)) injected_ = std::move(*devices);
        } else if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            if (raw->detail == escape_ && !injected_.isInjected(raw->sourceid)) {
                Event e;
                e.down = type == XI_RawKeyPress;
                const bool wasDown = escapeDown_.exchange(e.down);
                e.repeat = e.down && (wasDown || (raw->flags & XIKeyRepeat) != 0);
                if (queue_ && onEscape_) queue_->async([callback = onEscape_, e] { callback(e); });
            }
        }
        XFreeEventData(display_, &event.xcookie);
    }

    Display* display_;
    int opcode_;
    int escape_;
    XTestDevices injected_;
    DispatchQueuePtr queue_;
    std::function<void(const Event&)> onEscape_;
    std::function<void()> onLost_;
    int wakeRead_;
    int wakeWrite_;
    std::atomic<bool> escapeDown_{false};
    bool broken_ = false;  // set by Xlib's I/O error path, on the reader thread
    bool lost_ = false;    // reader thread; read by the destructor after the join
    std::thread reader_;
};

}  // namespace

std::unique_ptr<LocalKeyWatch> LocalKeyWatch::start(DispatchQueuePtr queue, std::function<void(const Event&)> onEscape,
                                                    std::function<void()> onLost, const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) return nullptr;
    int opcode = 0, firstEvent = 0, firstError = 0;
    int major = 2, minor = 1;
    auto injected = XTestDevices::query(display);
    const int escape = XKeysymToKeycode(display, XK_Escape);
    if (!XQueryExtension(display, "XInputExtension", &opcode, &firstEvent, &firstError) ||
        XIQueryVersion(display, &major, &minor) != Success || !injected || escape == 0) {
        XCloseDisplay(display);
        return nullptr;
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XIEventMask rawMask{XIAllMasterDevices, int(sizeof(mask)), mask};
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    XIEventMask hierarchyMask{XIAllDevices, int(sizeof(hierarchy)), hierarchy};
    XIEventMask masks[] = {rawMask, hierarchyMask};
    if (XISelectEvents(display, DefaultRootWindow(display), masks, 2) != Success) {
        XCloseDisplay(display);
        return nullptr;
    }
    XSync(display, False);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::make_unique<X11LocalKeyWatch>(display, opcode, escape, std::move(*injected), std::move(queue),
                                              std::move(onEscape), std::move(onLost), wake);
}
