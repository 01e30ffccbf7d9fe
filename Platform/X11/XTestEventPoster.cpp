// EventPoster on XTest. One X connection per poster, guarded by a mutex because the session queue,
// the momentum queue and the main queue all post through the same poster.

#include "Platform/X11/EventPoster.h"

#include "Platform/Core/Log.h"
#include "Platform/X11/KeyboardKeyNames.h"
#include "Platform/X11/XErrorTrap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kCategory = "InputInjector";
// Spare keycodes kept for typing; each holds one code point until it is needed for another, so a
// client that looks a key up late still finds the keysym it was pressed with. (A stock keymap has
// about 20 keycodes without symbols.)
constexpr size_t kMaxSpareKeycodes = 16;
// A spare pressed less than this long ago is not rebound yet: clients look the keysym up when they
// read the key event, and would find the new one.
constexpr auto kRebindGuard = std::chrono::milliseconds(30);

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
    XTestEventPoster(Display* display, std::unique_ptr<KeyboardKeyNames> keyNames)
        : display_(display), keyNames_(std::move(keyNames)) {}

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

    std::optional<uint8_t> keycode(std::string_view xkbKeyName) override {
        std::lock_guard lock(mutex_);
        return keyNames_ ? keyNames_->keycode(xkbKeyName) : std::nullopt;
    }

    // Characters the current layout has on a key (level 1, or level 2 with Shift) are typed on that
    // key; only the others go through a spare keycode. Ordinary text then causes no keymap changes,
    // and the spares, which a slow client may still be looking up, are reused far less often.
    void typeText(const std::u32string& text) override {
        std::lock_guard lock(mutex_);
        if (!sparesFound_) findSpareKeycodes();
        const auto layout = readLayout();
        for (char32_t cp : text) {
            auto keysym = keysymFor(cp);
            if (!keysym) continue;
            if (auto direct = layout.find(*keysym); direct != layout.end()) {
                const auto [code, shifted] = direct->second;
                if (shifted) XTestFakeKeyEvent(display_.get(), shiftKeycode_, True, CurrentTime);
                XTestFakeKeyEvent(display_.get(), code, True, CurrentTime);
                XTestFakeKeyEvent(display_.get(), code, False, CurrentTime);
                if (shifted) XTestFakeKeyEvent(display_.get(), shiftKeycode_, False, CurrentTime);
                continue;
            }
            if (spares_.empty()) {
                Log::error(kCategory, "no spare keycode to type text with");
                break;
            }
            Spare& spare = bind(*keysym);
            XTestFakeKeyEvent(display_.get(), spare.code, True, CurrentTime);
            XTestFakeKeyEvent(display_.get(), spare.code, False, CurrentTime);
            spare.pressedAt = std::chrono::steady_clock::now();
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
        std::chrono::steady_clock::time_point pressedAt;
    };

    // Keysym -> (keycode, needs Shift) for the keys of the first group, when typing on them gives
    // exactly that keysym: the first group is active and Caps Lock is off. Empty otherwise.
    std::unordered_map<KeySym, std::pair<KeyCode, bool>> readLayout() {
        std::unordered_map<KeySym, std::pair<KeyCode, bool>> layout;
        XkbStateRec state{};
        if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success) return layout;
        if (state.group != 0 || (state.locked_mods & LockMask)) return layout;
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(display_.get(), &minCode, &maxCode);
        KeySym* map = XGetKeyboardMapping(display_.get(), KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (!map) return layout;
        for (int level = 0; level < std::min(perCode, 2); ++level) {
            for (int code = minCode; code <= maxCode; ++code) {
                const bool spare = std::any_of(spares_.begin(), spares_.end(),
                                               [&](const Spare& s) { return s.code == code; });
                const KeySym sym = map[size_t(code - minCode) * size_t(perCode) + size_t(level)];
                if (!spare && sym != NoSymbol) layout.emplace(sym, std::make_pair(KeyCode(code), level == 1));
            }
        }
        XFree(map);
        const KeyCode shift = XKeysymToKeycode(display_.get(), XK_Shift_L);
        shiftKeycode_ = shift ? shift : KeyCode(50);
        return layout;
    }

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
                spares_.push_back(Spare{KeyCode(code), NoSymbol, 0, {}});
            }
        }
        XFree(map);
    }

    Spare& bind(KeySym keysym) {
        ++useCounter_;
        for (auto& spare : spares_) {
            if (spare.bound == keysym) {
                spare.lastUse = useCounter_;
                return spare;
            }
        }
        auto victim = std::min_element(spares_.begin(), spares_.end(),
                                       [](const Spare& a, const Spare& b) { return a.lastUse < b.lastUse; });
        // Only long texts with many different characters come back to a spare this fast.
        if (victim->bound != NoSymbol && std::chrono::steady_clock::now() < victim->pressedAt + kRebindGuard) {
            XSync(display_.get(), False);
            std::this_thread::sleep_until(victim->pressedAt + kRebindGuard);
        }
        // Same keysym for the plain and the shifted level, so a held Shift does not change it.
        KeySym syms[2] = {keysym, keysym};
        XChangeKeyboardMapping(display_.get(), victim->code, 2, syms, 1);
        victim->bound = keysym;
        victim->lastUse = useCounter_;
        return *victim;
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
    std::unique_ptr<KeyboardKeyNames> keyNames_;  // none: keys by position post nothing
    std::vector<Spare> spares_;
    bool sparesFound_ = false;
    KeyCode shiftKeycode_ = 50;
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
    // Keys are posted by their names on this server; they are read on a connection of their own.
    return std::make_shared<XTestEventPoster>(display, KeyboardKeyNames::open(displayName));
}
