#include "Platform/X11/testing/XScreenProbe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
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
    XSetWindowAttributes attributes{};
    attributes.background_pixel = impl_->pixel(rgb);
    attributes.override_redirect = kind == Kind::popup;
    const Window w = XCreateWindow(d, root, rect.x, rect.y, unsigned(rect.width), unsigned(rect.height), 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect,
                                   &attributes);
    impl_->windows.push_back(w);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = rect.x;
    hints.y = rect.y;
    hints.width = rect.width;
    hints.height = rect.height;
    XSetWMNormalHints(d, w, &hints);
    XStoreName(d, w, "screen probe");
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
