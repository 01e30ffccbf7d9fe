// EventPoster on XTest. One X connection per poster, guarded by a mutex because the session queue,
// the momentum queue and the main queue all post through the same poster.

#include "Platform/X11/EventPoster.h"

#include "Platform/Core/Log.h"
#include "Platform/X11/XErrorTrap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kCategory = "InputInjector";
// Spare keycodes kept for typing; each holds one code point until it is needed for another, so a
// client that looks a key up late still finds the keysym it was pressed with.
constexpr size_t kMaxSpareKeycodes = 16;

struct DisplayCloser {
    void operator()(Display* d) const { if (d) XCloseDisplay(d); }
};

// The keysym that types a code point: Latin-1 printables are their own keysym, a few controls have
// function keysyms, everything else is the Unicode keysym range.
std::optional<KeySym> keysymFor(char32_t cp) {
    switch (cp) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return std::nullopt;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp < 0x100) return KeySym(cp);
    return KeySym(0x01000000 + cp);
}

class XTestEventPoster final : public EventPoster {
public:
    explicit XTestEventPoster(Display* display) : display_(display) {}

    ~XTestEventPoster() override {
        std::lock_guard lock(mutex_);
        restoreLocked();
        XSync(display_.get(), False);
    }

    void motion(int x, int y) override {
        std::lock_guard lock(mutex_);
        XTestFakeMotionEvent(display_.get(), -1, x, y, CurrentTime);
        XFlush(display_.get());
    }

    void button(int xButton, bool down) override {
        std::lock_guard lock(mutex_);
        XTestFakeButtonEvent(display_.get(), unsigned(xButton), down ? True : False, CurrentTime);
        XFlush(display_.get());
    }

    void key(uint8_t xKeycode, bool down) override {
        std::lock_guard lock(mutex_);
        XTestFakeKeyEvent(display_.get(), xKeycode, down ? True : False, CurrentTime);
        XFlush(display_.get());
    }

    void typeText(const std::u32string& text) override {
        std::lock_guard lock(mutex_);
        if (!sparesFound_) findSpareKeycodes();
        if (spares_.empty()) {
            Log::error(kCategory, "no spare keycode to type text with");
            return;
        }
        for (char32_t cp : text) {
            auto keysym = keysymFor(cp);
            if (!keysym) continue;
            KeyCode code = bind(*keysym);
            XTestFakeKeyEvent(display_.get(), code, True, CurrentTime);
            XTestFakeKeyEvent(display_.get(), code, False, CurrentTime);
        }
        XFlush(display_.get());
    }

    void restoreKeyboardMapping() override {
        std::lock_guard lock(mutex_);
        restoreLocked();
        XFlush(display_.get());
    }

    std::optional<Point> pointerPosition() override {
        std::lock_guard lock(mutex_);
        Window root = DefaultRootWindow(display_.get());
        Window rootReturn = 0, child = 0;
        int rootX = 0, rootY = 0, winX = 0, winY = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_.get(), root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask)) {
            return std::nullopt;
        }
        return Point{rootX, rootY};
    }

    void warpPointer(int x, int y) override {
        std::lock_guard lock(mutex_);
        XWarpPointer(display_.get(), None, DefaultRootWindow(display_.get()), 0, 0, 0, 0, x, y);
        XFlush(display_.get());
    }

private:
    struct Spare {
        KeyCode code = 0;
        KeySym bound = NoSymbol;
        uint64_t lastUse = 0;
    };

    // Keycodes without any keysym: no physical key types anything through them.
    void findSpareKeycodes() {
        sparesFound_ = true;
        int minCode = 0, maxCode = 0;
        XDisplayKeycodes(display_.get(), &minCode, &maxCode);
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(display_.get(), KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (!map) return;
        // From the top down: the highest keycodes are the least likely to exist on a real keyboard.
        for (int code = maxCode; code >= minCode && spares_.size() < kMaxSpareKeycodes; --code) {
            const KeySym* syms = map + size_t(code - minCode) * size_t(perCode);
            if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; })) {
                spares_.push_back(Spare{KeyCode(code), NoSymbol, 0});
            }
        }
        XFree(map);
    }

    KeyCode bind(KeySym keysym) {
        ++useCounter_;
        for (auto& spare : spares_) {
            if (spare.bound == keysym) {
                spare.lastUse = useCounter_;
                return spare.code;
            }
        }
        auto victim = std::min_element(spares_.begin(), spares_.end(),
                                       [](const Spare& a, const Spare& b) { return a.lastUse < b.lastUse; });
        // Same keysym for the plain and the shifted level, so a held Shift does not change it.
        KeySym syms[2] = {keysym, keysym};
        XChangeKeyboardMapping(display_.get(), victim->code, 2, syms, 1);
        victim->bound = keysym;
        victim->lastUse = useCounter_;
        return victim->code;
    }

    void restoreLocked() {
        for (auto& spare : spares_) {
            if (spare.bound == NoSymbol) continue;
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_.get(), spare.code, 1, &none, 1);
            spare.bound = NoSymbol;
        }
    }

    std::mutex mutex_;
    std::unique_ptr<Display, DisplayCloser> display_;
    std::vector<Spare> spares_;
    bool sparesFound_ = false;
    uint64_t useCounter_ = 0;
};

}  // namespace

std::shared_ptr<EventPoster> EventPoster::create(const std::string& displayName) {
    // A refused request (a keycode the server lacks, say) is logged instead of ending the process.
    XErrorTrap::installHandler();
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) {
        Log::error(kCategory, "cannot open the X display for input");
        return nullptr;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        Log::error(kCategory, "the X server has no XTEST extension");
        XCloseDisplay(display);
        return nullptr;
    }
    // Our synthetic events must not be held up by another client's server grab.
    XTestGrabControl(display, True);
    return std::make_shared<XTestEventPoster>(display);
}
