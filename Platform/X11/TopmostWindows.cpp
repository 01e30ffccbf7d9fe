#include "Platform/X11/TopmostWindows.h"

#include "Platform/Core/Log.h"
#include "Platform/X11/XErrorTrap.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kLogCategory = "Topmost";
// Another client that keeps its own window on top would start a raising match with us; past this many
// raises a second, the rest of that second is skipped (one raise follows when it is over).
constexpr int kMaxRaisesPerSecond = 40;

bool intersects(const DisplayRect& a, const DisplayRect& b)
{
    return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

class X11TopmostWindows final : public TopmostWindows {
public:
    X11TopmostWindows(Display* toolkit, Display* query, Display* watch, int wake[2])
        : toolkit_(toolkit), query_(query), watch_(watch), wakeRead_(wake[0]), wakeWrite_(wake[1])
    {
        XErrorTrap::installHandler();
        XSetIOErrorExitHandler(query_, &X11TopmostWindows::queryBroken, this);
        XSetIOErrorExitHandler(watch_, &X11TopmostWindows::watchBroken, this);
        reader_ = std::thread([this] { run(); });
    }

    ~X11TopmostWindows() override
    {
        stopping_ = true;
        wake();
        reader_.join();
        ::close(wakeRead_);
        ::close(wakeWrite_);
        close(query_, queryBroken_);
        close(watch_, watchBroken_);
    }

    void keep(std::vector<WindowID> windows) override
    {
        if (queryBroken_) return;
        syncToolkit();
        std::vector<Window> tops;
        {
            XErrorTrap trap(query_);
            for (WindowID w : windows) {
                if (Window top = topLevel(Window(w)); top != None) tops.push_back(top);
            }
            (void)trap.finish();
        }
        {
            std::lock_guard guard(mutex_);
            kept_ = tops;
        }
        raiseAll(query_, tops);
        wake();  // the reader takes the new list
    }

    void paintBlack(WindowID window) override
    {
        if (queryBroken_) return;
        syncToolkit();
        XErrorTrap trap(query_);
        XSetWindowBackground(query_, Window(window), BlackPixel(query_, DefaultScreen(query_)));
        XClearWindow(query_, Window(window));
        if (int code = trap.finish()) Log::error(kLogCategory, "could not paint a window black: X error " + std::to_string(code));
    }

    bool covers(WindowID window, const DisplayRect& frame) override
    {
        if (queryBroken_) return false;
        syncToolkit();
        XErrorTrap trap(query_);
        const bool result = coversNow(Window(window), frame);
        return trap.finish() == 0 && result;
    }

private:
    // Everything the toolkit's connection has sent is in the server before we look or act.
    void syncToolkit() { XSync(toolkit_, False); }

    bool coversNow(Window window, const DisplayRect& frame)
    {
        const Window root = DefaultRootWindow(query_);
        const Window top = topLevel(window);
        XWindowAttributes a;
        if (top == None || !XGetWindowAttributes(query_, top, &a) || a.map_state != IsViewable) return false;
        if (!XGetWindowAttributes(query_, window, &a)) return false;
        int x = 0, y = 0;
        Window child = None;
        if (!XTranslateCoordinates(query_, window, root, 0, 0, &x, &y, &child)) return false;
        if (DisplayRect{x, y, a.width, a.height} != frame) return false;

        std::vector<Window> kept;
        {
            std::lock_guard guard(mutex_);
            kept = kept_;
        }
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(query_, root, &rootReturn, &parent, &children, &count)) return false;
        std::vector<Window> stack(children, children + count);  // bottom to top
        if (children) XFree(children);
        auto it = std::find(stack.begin(), stack.end(), top);
        if (it == stack.end()) return false;
        for (++it; it != stack.end(); ++it) {
            if (std::find(kept.begin(), kept.end(), *it) != kept.end()) continue;
            XWindowAttributes above;
            if (!XGetWindowAttributes(query_, *it, &above)) continue;  // gone meanwhile
            if (above.c_class == InputOnly || above.map_state != IsViewable) continue;
            const int border = 2 * above.border_width;
            if (intersects(DisplayRect{above.x, above.y, above.width + border, above.height + border}, frame)) return false;
        }
        return true;
    }

    // The child of the root window that holds `window` (itself for an override-redirect window), or
    // None when it is gone.
    Window topLevel(Window window)
    {
        const Window root = DefaultRootWindow(query_);
        Window current = window;
        while (true) {
            Window rootReturn = None, parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(query_, current, &rootReturn, &parent, &children, &count)) return None;
            if (children) XFree(children);
            if (parent == root || parent == None) return current;
            current = parent;
        }
    }

    static void raiseAll(Display* display, const std::vector<Window>& windows)
    {
        if (windows.empty()) return;
        XErrorTrap trap(display);  // a window may be destroyed meanwhile
        for (Window w : windows) XRaiseWindow(display, w);
        (void)trap.finish();
    }

    void wake()
    {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
    }

    // The reader thread owns every Xlib call on `watch_` after construction.
    void run()
    {
        using Clock = std::chrono::steady_clock;
        const int fd = ConnectionNumber(watch_);
        bool due = false;
        int raises = 0;
        Clock::time_point windowStart = Clock::now();
        while (!stopping_) {
            std::vector<Window> kept;
            {
                std::lock_guard guard(mutex_);
                kept = kept_;
            }
            while (!watchBroken_ && XPending(watch_) > 0) {
                XEvent event;
                XNextEvent(watch_, &event);
                Window other = None;
                if (event.type == MapNotify) other = event.xmap.window;
                if (event.type == ConfigureNotify) other = event.xconfigure.window;
                if (event.type == CirculateNotify) other = event.xcirculate.window;
                if (other != None && std::find(kept.begin(), kept.end(), other) == kept.end()) due = true;
            }
            if (watchBroken_) return lost();
            int timeout = -1;
            if (due && !kept.empty()) {
                const auto now = Clock::now();
                if (now - windowStart >= std::chrono::seconds(1)) {
                    windowStart = now;
                    raises = 0;
                }
                if (raises < kMaxRaisesPerSecond) {
                    ++raises;
                    due = false;
                    raiseAll(watch_, kept);
                    if (watchBroken_) return lost();
                    // Waiting for the raise's answer reads the events that came meanwhile into Xlib's
                    // queue, where poll cannot see them: a window mapped during the raise would stay
                    // above ours. Read them before waiting.
                    continue;
                } else {
                    const auto left = std::chrono::seconds(1) - (now - windowStart);
                    timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
                }
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
            const int n = ::poll(fds, 2, timeout);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            if (fds[1].revents) {
                char buffer[64];
                [[maybe_unused]] const ssize_t got = ::read(wakeRead_, buffer, sizeof buffer);
                continue;
            }
            if (fds[0].revents & (POLLHUP | POLLERR)) return lost();
            if (fds[0].revents) {
                // Xlib ends the process when it reads end of file from the server: look first.
                char peek;
                const ssize_t got = ::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return lost();
            }
        }
    }

    void lost()
    {
        watchBroken_ = true;
        Log::error(kLogCategory, "connection to the X server lost; windows are no longer kept on top");
    }

    static void queryBroken(Display*, void* self) { static_cast<X11TopmostWindows*>(self)->queryBroken_ = true; }
    static void watchBroken(Display*, void* self) { static_cast<X11TopmostWindows*>(self)->watchBroken_ = true; }

    // A connection whose server went away is not closed (XCloseDisplay would sync with it): its socket
    // is, and the rest is kept, unused, for the life of the process.
    static void close(Display* display, bool broken)
    {
        if (!broken) {
            XCloseDisplay(display);
            return;
        }
        ::close(ConnectionNumber(display));
        static std::mutex abandonedMutex;
        static std::vector<Display*> abandoned;
        std::lock_guard guard(abandonedMutex);
        abandoned.push_back(display);
    }

    Display* toolkit_;
    Display* query_;
    Display* watch_;
    int wakeRead_;
    int wakeWrite_;
    std::mutex mutex_;
    std::vector<Window> kept_;  // top-level windows, under mutex_
    std::atomic<bool> stopping_{false};
    std::atomic<bool> queryBroken_{false};
    std::atomic<bool> watchBroken_{false};
    std::thread reader_;
};

}  // namespace

std::unique_ptr<TopmostWindows> TopmostWindows::create(_XDisplay* toolkit)
{
    if (!toolkit) return nullptr;
    const char* address = XDisplayString(toolkit);
    Display* query = XOpenDisplay(address);
    Display* watch = query ? XOpenDisplay(address) : nullptr;
    int wake[2] = {-1, -1};
    if (!watch || ::pipe2(wake, O_CLOEXEC) != 0) {
        if (watch) XCloseDisplay(watch);
        if (query) XCloseDisplay(query);
        return nullptr;
    }
    XSelectInput(watch, DefaultRootWindow(watch), SubstructureNotifyMask);
    XSync(watch, False);
    return std::make_unique<X11TopmostWindows>(toolkit, query, watch, wake);
}
