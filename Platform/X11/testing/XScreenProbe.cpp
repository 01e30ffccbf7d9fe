#include "Platform/X11/testing/XScreenProbe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

struct XScreenProbe::Impl {
    Display* display = nullptr;
    std::vector<Window> windows;

    ~Impl() {
        if (!display) return;
        for (Window w : windows) XDestroyWindow(display, w);
        XCloseDisplay(display);
    }

    unsigned long pixel(uint32_t rgb) {
        XColor colour{};
        colour.red = uint16_t(((rgb >> 16) & 0xFF) * 257);
        colour.green = uint16_t(((rgb >> 8) & 0xFF) * 257);
        colour.blue = uint16_t((rgb & 0xFF) * 257);
        XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &colour);
        return colour.pixel;
    }

    // Asks the window manager to activate `w`, as a pager or a task bar does.
    void activate(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // from a pager: honoured without focus-stealing checks
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XSync(display, False);
    }

    // A window of the probe at `rect` that asks to be placed exactly there (user-given position and
    // size), unmapped.
    Window createPlaced(const DisplayRect& rect, uint32_t rgb, bool overrideRedirect, const char* name) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = pixel(rgb);
        attributes.override_redirect = overrideRedirect;
        const Window w = XCreateWindow(display, DefaultRootWindow(display), rect.x, rect.y, unsigned(rect.width),
                                       unsigned(rect.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWBackPixel | CWOverrideRedirect, &attributes);
        windows.push_back(w);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = rect.x;
        hints.y = rect.y;
        hints.width = rect.width;
        hints.height = rect.height;
        XSetWMNormalHints(display, w, &hints);
        XStoreName(display, w, name);
        return w;
    }

    // A 32-bit property of `w` (Xlib widens each value to a long); empty when absent.
    std::vector<unsigned long> property32(Window w, const char* name, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(display, w, XInternAtom(display, name, False), 0, 1024, False, type, &actual, &format,
                               &items, &after, &data) == Success &&
            data && format == 32) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            values.assign(longs, longs + items);
        }
        if (data) XFree(data);
        return values;
    }

    Window parentOf(Window w) {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, w, &root, &parent, &children, &count)) return None;
        if (children) XFree(children);
        return parent;
    }
};

XScreenProbe::XScreenProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XScreenProbe::~XScreenProbe() = default;

std::unique_ptr<XScreenProbe> XScreenProbe::create(const std::string& displayName) {
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!impl->display) return nullptr;
    return std::unique_ptr<XScreenProbe>(new XScreenProbe(std::move(impl)));
}

void XScreenProbe::paintDesktop(uint32_t rgb) {
    Display* d = impl_->display;
    XSetWindowBackground(d, DefaultRootWindow(d), impl_->pixel(rgb));
    XClearWindow(d, DefaultRootWindow(d));
    XSync(d, False);
}

std::vector<uint32_t> XScreenProbe::read(const DisplayRect& rect) {
    Display* d = impl_->display;
    XSync(d, False);
    std::vector<uint32_t> pixels;
    XImage* image = XGetImage(d, DefaultRootWindow(d), rect.x, rect.y, unsigned(rect.width), unsigned(rect.height),
                              AllPlanes, ZPixmap);
    if (!image) return pixels;
    pixels.reserve(size_t(rect.width) * size_t(rect.height));
    for (int y = 0; y < rect.height; ++y) {
        for (int x = 0; x < rect.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            const auto channel = [p](unsigned long mask) {
                if (!mask) return 0u;
                int shift = 0;
                while (!((mask >> shift) & 1)) ++shift;
                return unsigned((p & mask) >> shift) & 0xFFu;
            };
            pixels.push_back((channel(image->red_mask) << 16) | (channel(image->green_mask) << 8) |
                             channel(image->blue_mask));
        }
    }
    XDestroyImage(image);
    return pixels;
}

bool XScreenProbe::openWindow(const DisplayRect& rect, uint32_t rgb, Kind kind) {
    Display* d = impl_->display;
    const Window root = DefaultRootWindow(d);
    const Window w = impl_->createPlaced(rect, rgb, kind == Kind::popup, "screen probe");
    XMapWindow(d, w);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        XSync(d, False);
        XWindowAttributes a;
        const bool framed = kind == Kind::popup || impl_->parentOf(w) != root;
        if (framed && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
            if (kind == Kind::managed) impl_->activate(w);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

// A window manager that has just started may take seconds on a busy machine before it handles requests.
bool waitUntil(Display* d, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        XSync(d, False);
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool viewable(Display* d, Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

void sendToRoot(Display* d, Window w, const char* type, std::initializer_list<long> values) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, type, False);
    event.xclient.format = 32;
    int i = 0;
    for (long v : values) event.xclient.data.l[i++] = v;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
}

}  // namespace

unsigned long XScreenProbe::openClient(const DisplayRect& rect, std::optional<int32_t> pid) {
    Display* d = impl_->display;
    const Window root = DefaultRootWindow(d);
    const Window w = impl_->createPlaced(rect, 0x808080, false, "client probe");
    if (pid) {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        char* list[] = {host};
        XTextProperty machine{};
        if (XStringListToTextProperty(list, 1, &machine)) {
            XSetWMClientMachine(d, w, &machine);
            XFree(machine.value);
        }
        const long value = *pid;
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }
    XMapWindow(d, w);
    const bool framed = waitUntil(d, [&] { return impl_->parentOf(w) != root && viewable(d, w); });
    return framed ? w : 0;
}

bool XScreenProbe::openTopPanel(const DisplayRect& rect, int height) {
    Display* d = impl_->display;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = impl_->pixel(0x202020);
    const Window w = XCreateWindow(d, DefaultRootWindow(d), rect.x, rect.y, unsigned(rect.width), unsigned(height), 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
    impl_->windows.push_back(w);
    const long dock = long(XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False));
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    // left, right, top, bottom, then the start and end of each edge's span.
    const long strut[12] = {0, 0, rect.y + height, 0, 0, 0, 0, 0, rect.x, rect.x + rect.width - 1, 0, 0};
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 12);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 4);
    XMapWindow(d, w);
    // Done once the window manager has taken the room out of the work area.
    return waitUntil(d, [&] {
        const auto area = impl_->property32(DefaultRootWindow(d), "_NET_WORKAREA", XA_CARDINAL);
        return area.size() >= 4 && long(area[1]) >= rect.y + height;
    });
}

bool XScreenProbe::minimise(unsigned long window) {
    Display* d = impl_->display;
    XIconifyWindow(d, Window(window), DefaultScreen(d));
    // Done once the window manager says so (_NET_WM_STATE_HIDDEN), not merely once the window is unmapped.
    const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    return waitUntil(d, [&] {
        const auto states = impl_->property32(Window(window), "_NET_WM_STATE", XA_ATOM);
        return std::find(states.begin(), states.end(), hidden) != states.end() && !viewable(d, Window(window));
    });
}

bool XScreenProbe::sendToDesktop(unsigned long window, uint32_t index) {
    Display* d = impl_->display;
    sendToRoot(d, Window(window), "_NET_WM_DESKTOP", {long(index), 2});
    return waitUntil(d, [&] { return !viewable(d, Window(window)); });
}

std::optional<DisplayRect> XScreenProbe::frameOf(unsigned long window) {
    Display* d = impl_->display;
    XSync(d, False);
    const Window root = DefaultRootWindow(d);
    Window frame = Window(window);
    for (Window parent = impl_->parentOf(frame); parent != None && parent != root; parent = impl_->parentOf(frame)) {
        frame = parent;
    }
    Window rootReturn = None;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(d, frame, &rootReturn, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
    return DisplayRect{x, y, int(width + 2 * border), int(height + 2 * border)};
}

bool XScreenProbe::windowManagerRunning() {
    // The root names the manager's check window, which names itself; a manager that has gone leaves
    // the root's property behind, naming a window that no longer exists.
    Display* d = impl_->display;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const auto windowIn = [&](Window holder) -> Window {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        Window found = None;
        if (XGetWindowProperty(d, holder, check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data) ==
                Success &&
            data && items == 1) {
            found = Window(reinterpret_cast<unsigned long*>(data)[0]);
        }
        if (data) XFree(data);
        return found;
    };
    const Window manager = windowIn(DefaultRootWindow(d));
    if (manager == None) return false;
    XSync(d, False);
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const bool alive = windowIn(manager) == manager;
    XSync(d, False);
    XSetErrorHandler(previous);
    return alive;
}

bool XScreenProbe::windowManagerReady() {
    Display* d = impl_->display;
    const Window root = DefaultRootWindow(d);
    const Window w = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    bool framed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!framed && std::chrono::steady_clock::now() < deadline) {
        XMapWindow(d, w);
        for (int i = 0; i < 50 && !framed; ++i) {
            XSync(d, False);
            framed = impl_->parentOf(w) != root;
            if (!framed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!framed) XUnmapWindow(d, w);  // asked again below, in case the request went by
    }
    XDestroyWindow(d, w);
    XSync(d, False);
    return framed;
}
