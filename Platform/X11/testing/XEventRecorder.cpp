#include "Platform/X11/testing/XEventRecorder.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <clocale>
#include <thread>
#include <poll.h>

namespace {

std::optional<char32_t> textOf(KeySym keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return char32_t(keysym);
    if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) return char32_t(keysym - 0x01000000);
    if (keysym == XK_Return) return U'\n';
    if (keysym == XK_Tab) return U'\t';
    return std::nullopt;
}

std::u32string decodeUtf8(const std::string& bytes) {
    std::u32string out;
    for (size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
        char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (int k = 1; k < length && i + size_t(k) < bytes.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + size_t(k)]) & 0x3F);
        }
        out.push_back(cp);
        i += size_t(length);
    }
    return out;
}

}  // namespace

struct XEventRecorder::Impl {
    Display* display = nullptr;
    Window window = 0;
    Atom wmProtocols = None;
    Atom netWmPing = None;  // set: the window lists pings
    bool answeringPings = false;
    int keyPressDelayUs = 0;
    XIM inputMethod = nullptr;
    XIC inputContext = nullptr;

    ~Impl() {
        if (!display) return;
        if (inputContext) XDestroyIC(inputContext);
        if (inputMethod) XCloseIM(inputMethod);
        if (window) XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    // Waits for the next event for at most `ms`; false on time-out.
    bool waitEvent(XEvent& event, int ms) {
        if (XPending(display) == 0) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            if (poll(&fd, 1, ms) <= 0) return false;
            if (XPending(display) == 0) return false;
        }
        XNextEvent(display, &event);
        return true;
    }
};

XEventRecorder::XEventRecorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XEventRecorder::~XEventRecorder() = default;

std::unique_ptr<XEventRecorder> XEventRecorder::create(const std::string& displayName, int x, int y, int width,
                                                       int height) {
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!impl->display) return nullptr;
    Display* d = impl->display;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask;
    impl->window = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(width), unsigned(height), 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask,
                                 &attributes);
    XMapRaised(d, impl->window);
    XEvent event;
    bool mapped = false;
    while (!mapped && impl->waitEvent(event, 3000)) mapped = event.type == MapNotify;
    if (!mapped) return nullptr;
    XSetInputFocus(d, impl->window, RevertToParent, CurrentTime);
    // Xlib loads its keyboard map on the first lookup and only then asks for change notices: load it
    // now, as any client that has seen a key before has, so no change made during a test goes unseen.
    (void)XkbKeycodeToKeysym(d, 8, 0, 0);
    XSync(d, False);
    return std::unique_ptr<XEventRecorder>(new XEventRecorder(std::move(impl)));
}

std::vector<XEventRecorder::Event> XEventRecorder::collect(int quietMs, int timeoutMs) {
    std::vector<Event> events;
    Display* d = impl_->display;
    XSync(d, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    XEvent xe;
    while (std::chrono::steady_clock::now() < deadline && impl_->waitEvent(xe, quietMs)) {
        if (impl_->inputContext && XFilterEvent(&xe, None)) continue;  // taken by the input method
        Event e;
        switch (xe.type) {
        case MappingNotify: XRefreshKeyboardMapping(&xe.xmapping); continue;
        case ClientMessage:
            if (impl_->netWmPing != None && impl_->answeringPings && xe.xclient.message_type == impl_->wmProtocols &&
                Atom(xe.xclient.data.l[0]) == impl_->netWmPing) {
                XEvent reply = xe;
                reply.xclient.window = DefaultRootWindow(d);
                XSendEvent(d, reply.xclient.window, False, SubstructureNotifyMask | SubstructureRedirectMask, &reply);
                XFlush(d);
            }
            continue;
        case KeyPress:
        case KeyRelease: {
            e.type = xe.type == KeyPress ? Event::Type::keyPress : Event::Type::keyRelease;
            e.keycode = xe.xkey.keycode;
            e.state = xe.xkey.state;
            e.x = xe.xkey.x;
            e.y = xe.xkey.y;
            e.deviceTime = xe.xkey.time;
            if (xe.type == KeyPress && impl_->keyPressDelayUs > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(impl_->keyPressDelayUs));
            }
            e.keysym = XLookupKeysym(&xe.xkey, 0);
            if (xe.type == KeyPress && impl_->inputContext) {
                char buffer[64];
                KeySym keysym = NoSymbol;
                Status status = 0;
                const int length = Xutf8LookupString(impl_->inputContext, &xe.xkey, buffer, sizeof buffer - 1, &keysym,
                                                     &status);
                if (status == XLookupKeySym || status == XLookupBoth) e.typedKeysym = keysym;
                if ((status == XLookupChars || status == XLookupBoth) && length > 0) {
                    e.text = decodeUtf8(std::string(buffer, size_t(length)));
                }
            } else if (xe.type == KeyPress) {
                char buffer[32];
                KeySym keysym = NoSymbol;
                XLookupString(&xe.xkey, buffer, sizeof buffer, &keysym, nullptr);
                e.typedKeysym = keysym;
                if (auto cp = textOf(keysym)) e.text.push_back(*cp);
            }
            break;
        }
        case ButtonPress:
        case ButtonRelease:
            e.type = xe.type == ButtonPress ? Event::Type::buttonPress : Event::Type::buttonRelease;
            e.button = xe.xbutton.button;
            e.state = xe.xbutton.state;
            e.x = xe.xbutton.x;
            e.y = xe.xbutton.y;
            e.rootX = xe.xbutton.x_root;
            e.rootY = xe.xbutton.y_root;
            e.deviceTime = xe.xbutton.time;
            break;
        case MotionNotify:
            e.type = Event::Type::motion;
            e.state = xe.xmotion.state;
            e.x = xe.xmotion.x;
            e.y = xe.xmotion.y;
            e.rootX = xe.xmotion.x_root;
            e.rootY = xe.xmotion.y_root;
            e.deviceTime = xe.xmotion.time;
            break;
        default: continue;
        }
        events.push_back(e);
    }
    return events;
}

void XEventRecorder::answerPings(bool answer) {
    Display* d = impl_->display;
    impl_->answeringPings = answer;
    impl_->wmProtocols = XInternAtom(d, "WM_PROTOCOLS", False);
    impl_->netWmPing = XInternAtom(d, "_NET_WM_PING", False);
    XSetWMProtocols(d, impl_->window, &impl_->netWmPing, 1);
    XSync(d, False);
}

bool XEventRecorder::composeWithInputMethod() {
    if (impl_->inputContext) return true;
    // The input method follows the locale's character set; Xlib's own ("none") reads its Compose table.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8") || !XSupportsLocale()) return false;
    XSetLocaleModifiers("@im=none");
    Display* d = impl_->display;
    impl_->inputMethod = XOpenIM(d, nullptr, nullptr, nullptr);
    if (!impl_->inputMethod) return false;
    impl_->inputContext = XCreateIC(impl_->inputMethod, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                                    XNClientWindow, impl_->window, XNFocusWindow, impl_->window, nullptr);
    if (!impl_->inputContext) return false;
    XSetICFocus(impl_->inputContext);
    XSync(d, False);
    return true;
}

void XEventRecorder::setKeyPressDelay(int microseconds) { impl_->keyPressDelayUs = microseconds; }

void XEventRecorder::focusFollowsPointer() {
    Display* d = impl_->display;
    XWarpPointer(d, None, impl_->window, 0, 0, 0, 0, 5, 5);
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
}

XEventRecorder::Size XEventRecorder::rootSize() const {
    Display* d = impl_->display;
    return Size{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

unsigned long XEventRecorder::keysymOf(unsigned keycode) const {
    if (keycode > 255) return NoSymbol;
    return XkbKeycodeToKeysym(impl_->display, KeyCode(keycode), 0, 0);
}

void XEventRecorder::setCapsLock(bool on) {
    XkbLockModifiers(impl_->display, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    XSync(impl_->display, False);
}

bool XEventRecorder::capsLock() const {
    XkbStateRec state{};
    if (XkbGetState(impl_->display, XkbUseCoreKbd, &state) != Success) return false;
    return (state.locked_mods & LockMask) != 0;
}

void XEventRecorder::setLatchedGroup(int group) {
    // A latch request adds to the latched group.
    XkbLatchGroup(impl_->display, XkbUseCoreKbd, unsigned(group - latchedGroup()));
    XSync(impl_->display, False);
}

int XEventRecorder::latchedGroup() const {
    XkbStateRec state{};
    if (XkbGetState(impl_->display, XkbUseCoreKbd, &state) != Success) return 0;
    return state.latched_group;
}

std::string XEventRecorder::keysymName(unsigned long keysym) {
    const char* name = keysym == NoSymbol ? nullptr : XKeysymToString(keysym);
    return name ? name : "NoSymbol(" + std::to_string(keysym) + ")";
}
