// WindowList over EWMH root and client properties.

#include "Platform/Desktop/WindowList.h"

#include "Platform/Core/Log.h"
#include "Platform/X11/XErrorTrap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace {

constexpr const char* kCategory = "WindowList";

struct DisplayCloser {
    void operator()(Display* d) const { if (d) XCloseDisplay(d); }
};

class X11WindowList final : public WindowList {
public:
    explicit X11WindowList(Display* display) : display_(display), root_(DefaultRootWindow(display)) {}

    bool hasWindowManager() override {
        std::lock_guard lock(mutex_);
        XErrorTrap trap(display_.get());  // a window can vanish between list and lookup
        auto check = cardinals(root_, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
        if (check.empty()) return false;
        // The check window must exist and name itself, or the property is a leftover of a dead WM.
        auto self = cardinals(::Window(check[0]), atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
        return !self.empty() && self[0] == check[0];
    }

    std::vector<Window> windowsFrontToBack() override {
        std::lock_guard lock(mutex_);
        XErrorTrap trap(display_.get());
        auto stacking = cardinals(root_, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
        std::vector<Window> result;
        for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
            auto window = describe(::Window(*it));
            if (window) result.push_back(*window);
        }
        return result;
    }

    std::vector<Window> managedWindows() override {
        std::lock_guard lock(mutex_);
        XErrorTrap trap(display_.get());
        std::vector<Window> result;
        for (auto id : cardinals(root_, atom("_NET_CLIENT_LIST"), XA_WINDOW)) {
            auto window = describe(::Window(id), /*includeHidden*/ true);
            if (window) result.push_back(*window);
        }
        return result;
    }

    std::optional<Area> workArea() override {
        std::lock_guard lock(mutex_);
        XErrorTrap trap(display_.get());
        // Four values (x, y, width, height) per desktop.
        auto areas = cardinals(root_, atom("_NET_WORKAREA"), XA_CARDINAL);
        auto current = cardinals(root_, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
        size_t index = current.empty() ? 0 : size_t(current[0]);
        if (areas.size() < 4 * (index + 1)) index = 0;
        if (areas.size() < 4) return std::nullopt;
        // Values are 32-bit on the wire; x and y may be negative in a root that starts left or above.
        Area area{int32_t(uint32_t(areas[4 * index])), int32_t(uint32_t(areas[4 * index + 1])),
                  int32_t(uint32_t(areas[4 * index + 2])), int32_t(uint32_t(areas[4 * index + 3]))};
        if (area.width <= 0 || area.height <= 0) return std::nullopt;
        return area;
    }

    std::optional<Window> activeWindow() override {
        std::lock_guard lock(mutex_);
        XErrorTrap trap(display_.get());
        auto active = cardinals(root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
        if (active.empty() || active[0] == 0) return std::nullopt;
        return describe(::Window(active[0]), /*includeHidden*/ true);
    }

    bool activate(unsigned long windowID) override {
        std::lock_guard lock(mutex_);
        // Source indication 2 (pager): the request stands for the user's own click on the remote side.
        return sendRootMessage(windowID, atom("_NET_ACTIVE_WINDOW"), {2, CurrentTime, 0});
    }

    std::optional<Desktops> desktops() override {
        std::lock_guard lock(mutex_);
        XErrorTrap trap(display_.get());
        auto count = cardinals(root_, atom("_NET_NUMBER_OF_DESKTOPS"), XA_CARDINAL);
        auto current = cardinals(root_, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
        if (count.empty() || current.empty()) return std::nullopt;
        return Desktops{uint32_t(current[0]), uint32_t(count[0])};
    }

    bool setCurrentDesktop(uint32_t index) override {
        std::lock_guard lock(mutex_);
        return sendRootMessage(root_, atom("_NET_CURRENT_DESKTOP"), {long(index), CurrentTime, 0});
    }

    std::optional<bool> showingDesktop() override {
        std::lock_guard lock(mutex_);
        XErrorTrap trap(display_.get());
        auto value = cardinals(root_, atom("_NET_SHOWING_DESKTOP"), XA_CARDINAL);
        if (value.empty()) return std::nullopt;
        return value[0] != 0;
    }

    bool setShowingDesktop(bool showing) override {
        std::lock_guard lock(mutex_);
        return sendRootMessage(root_, atom("_NET_SHOWING_DESKTOP"), {showing ? 1 : 0, 0, 0});
    }

    bool moveResize(unsigned long windowID, int x, int y, std::optional<int> width,
                    std::optional<int> height) override {
        std::lock_guard lock(mutex_);
        XErrorTrap trap(display_.get());
        // The request names the client size; the frame is that plus the decorations.
        long clientWidth = 0, clientHeight = 0;
        if (width && height) {
            auto extents = cardinals(::Window(windowID), atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
            long horizontal = extents.size() == 4 ? long(extents[0] + extents[1]) : 0;
            long vertical = extents.size() == 4 ? long(extents[2] + extents[3]) : 0;
            clientWidth = std::max(1L, long(*width) - horizontal);
            clientHeight = std::max(1L, long(*height) - vertical);
        }
        // North-west gravity: x and y place the frame's outer corner. Bits 8-11 say which values count;
        // bit 13 marks a pager (the user's own request).
        long flags = 1 | (1L << 8) | (1L << 9) | (1L << 13);
        if (width && height) flags |= (1L << 10) | (1L << 11);
        return sendRootMessage(windowID, atom("_NET_MOVERESIZE_WINDOW"), {flags, x, y, clientWidth, clientHeight});
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_.get(), name, False); }

    // A 32-bit-format property as unsigned longs (Xlib widens format-32 data to long).
    std::vector<unsigned long> cardinals(::Window window, Atom property, Atom type) {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> result;
        if (XGetWindowProperty(display_.get(), window, property, 0, 4096, False, type, &actualType, &format, &count,
                               &after, &data) != Success) {
            return result;
        }
        if (data && format == 32 && actualType == type) {
            auto* values = reinterpret_cast<unsigned long*>(data);
            result.assign(values, values + count);
        }
        if (data) XFree(data);
        return result;
    }

    std::optional<Window> describe(::Window id, bool includeHidden = false) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display_.get(), id, &attributes)) return std::nullopt;
        bool shown = attributes.map_state == IsViewable;
        Atom hidden = atom("_NET_WM_STATE_HIDDEN");
        for (auto state : cardinals(id, atom("_NET_WM_STATE"), XA_ATOM)) {
            if (Atom(state) == hidden) shown = false;
        }
        if (!includeHidden && !shown) return std::nullopt;
        Window window;
        window.id = id;
        window.shown = shown;
        window.pid = ownerOf(id);
        window.type = typeOf(id);
        // Where a window manager frames the window, the frame is what the user sees and moves: the
        // client grown by _NET_FRAME_EXTENTS, or the manager's own frame window where it publishes no
        // extents. Both keep their place while the window is minimised or on another desktop.
        int rootX = 0, rootY = 0;
        ::Window child = 0;
        XTranslateCoordinates(display_.get(), id, root_, 0, 0, &rootX, &rootY, &child);
        auto extents = cardinals(id, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);  // left, right, top, bottom
        if (extents.size() != 4) {
            if (auto frame = frameGeometry(id)) {
                window.x = frame->x;
                window.y = frame->y;
                window.width = frame->width;
                window.height = frame->height;
                return window;
            }
        }
        double left = 0, right = 0, top = 0, bottom = 0;
        if (extents.size() == 4) {
            left = double(extents[0]);
            right = double(extents[1]);
            top = double(extents[2]);
            bottom = double(extents[3]);
        }
        window.x = rootX - left;
        window.y = rootY - top;
        window.width = attributes.width + left + right;
        window.height = attributes.height + top + bottom;
        return window;
    }

    // The window manager's frame around a reparented client: its ancestor that is a child of the root,
    // borders included. None for a client that is itself a child of the root.
    std::optional<Area> frameGeometry(::Window id) {
        ::Window current = id;
        for (int depth = 0; depth < 16; ++depth) {
            ::Window root = None, parent = None;
            ::Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display_.get(), current, &root, &parent, &children, &count)) return std::nullopt;
            if (children) XFree(children);
            if (parent == root_ || parent == None) break;
            current = parent;
        }
        if (current == id) return std::nullopt;
        ::Window root = None;
        int x = 0, y = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(display_.get(), current, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
        return Area{x, y, int32_t(width + 2 * border), int32_t(height + 2 * border)};
    }

    // _NET_WM_PID names a process on the machine WM_CLIENT_MACHINE names; a window that carries none
    // is answered for by its client leader, which speaks for every window of its application.
    std::optional<int32_t> ownerOf(::Window id) {
        for (::Window holder : {id, leaderOf(id)}) {
            if (holder == None) continue;
            auto pid = cardinals(holder, atom("_NET_WM_PID"), XA_CARDINAL);
            if (pid.empty() || pid[0] == 0) continue;
            if (!onThisMachine(holder)) return std::nullopt;
            return int32_t(pid[0]);
        }
        return std::nullopt;
    }

    ::Window leaderOf(::Window id) {
        auto leader = cardinals(id, atom("WM_CLIENT_LEADER"), XA_WINDOW);
        return leader.empty() || leader[0] == id ? None : ::Window(leader[0]);
    }

    bool onThisMachine(::Window id) {
        XTextProperty text{};
        if (!XGetWMClientMachine(display_.get(), id, &text)) return true;  // unnamed: a local client
        std::string machine;
        if (text.value && text.format == 8) machine.assign(reinterpret_cast<const char*>(text.value), text.nitems);
        if (text.value) XFree(text.value);
        return machine.empty() || machine == hostName();
    }

    static const std::string& hostName() {
        static const std::string name = [] {
            char buffer[256] = {};
            if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::string();
            return std::string(buffer);
        }();
        return name;
    }

    WindowType typeOf(::Window id) {
        auto types = cardinals(id, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
        if (types.empty()) return WindowType::unknown;
        // The first type the window lists is its preferred one.
        Atom first = Atom(types[0]);
        if (first == atom("_NET_WM_WINDOW_TYPE_NORMAL")) return WindowType::normal;
        if (first == atom("_NET_WM_WINDOW_TYPE_DIALOG")) return WindowType::dialog;
        if (first == atom("_NET_WM_WINDOW_TYPE_DOCK")) return WindowType::dock;
        if (first == atom("_NET_WM_WINDOW_TYPE_DESKTOP")) return WindowType::desktop;
        return WindowType::other;
    }

    bool sendRootMessage(unsigned long window, Atom type, std::initializer_list<long> data) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.serial = 0;
        event.xclient.send_event = True;
        event.xclient.display = display_.get();
        event.xclient.window = window;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        int i = 0;
        for (long value : data) event.xclient.data.l[i++] = value;
        Status status = XSendEvent(display_.get(), root_, False, SubstructureRedirectMask | SubstructureNotifyMask,
                                   &event);
        XFlush(display_.get());
        return status != 0;
    }

    std::mutex mutex_;
    std::unique_ptr<Display, DisplayCloser> display_;
    ::Window root_;
};

}  // namespace

std::shared_ptr<WindowList> WindowList::create(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) {
        Log::error(kCategory, "cannot open the X display for window queries");
        return nullptr;
    }
    return std::make_shared<X11WindowList>(display);
}
