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
#include <iterator>
#include <thread>
#include <unordered_map>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kCategory = "InputInjector";
// Spare keycodes kept for typing characters the layout lacks. Each batch of text binds up to this
// many distinct characters in one keymap change; a spare keeps its character until a later batch
// needs the key, so a client that looks a key up late still finds the keysym it was pressed with.
// (A stock keymap has about 20 keycodes without symbols.)
constexpr size_t kMaxSpareKeycodes = 16;
// A spare pressed less than this long ago is not rebound yet: a client looks the keysym up when it
// reads the key event, and one that reads the events together with the keymap change would find
// the new keysym. The events have reached the server (a round trip) before this wait starts, so a
// client waiting for input has read them long before; one that is busy for longer than this in the
// middle of a long text outside the layout may show characters of the next batch. Half a frame of a
// busy client's event loop: a wrong character costs the user more than the wait (a text of 4096
// such characters takes 256 batches, about two seconds; a sentence, a few milliseconds).
constexpr auto kRebindGuard = std::chrono::milliseconds(8);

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
    // The host's locked and latched modifiers (Caps Lock, Num Lock) and its layout group are set
    // aside while the text is typed and put back afterwards, so the text arrives as it was sent.
    void typeText(const std::u32string& text) override {
        std::lock_guard lock(mutex_);
        if (!sparesFound_) findSpareKeycodes();
        const auto saved = setStateAside();
        const auto layout = readLayout();
        for (size_t from = 0; from < text.size();) {
            const size_t length = batchLength(layout, text, from);
            if (!typeBatch(layout, std::u32string_view(text).substr(from, length))) break;
            from += length;
        }
        if (saved) putStateBack(*saved);
        XFlush(display_.get());
        // Nothing reads this connection's events (the notices of our own keymap changes): drop them.
        while (XEventsQueued(display_.get(), QueuedAfterReading) > 0) {
            XEvent event;
            XNextEvent(display_.get(), &event);
        }
    }

    size_t textBatchLength(const std::u32string& text) override {
        std::lock_guard lock(mutex_);
        if (!sparesFound_) findSpareKeycodes();
        return batchLength(readLayout(), text, 0);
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
        uint64_t boundAt = 0;  // bindCounter_ when it was given its keysym
        bool pressed = false;  // in the batch being typed
        std::chrono::steady_clock::time_point pressedAt;
        XkbSymMapRec original{};  // its entry before it was first bound
    };

    using Layout = std::unordered_map<KeySym, std::pair<KeyCode, bool>>;

    // The host's latched and locked modifiers and group, as they were before typing.
    struct KeyboardState {
        unsigned lockedMods = 0;
        unsigned latchedMods = 0;
        int lockedGroup = 0;
        int latchedGroup = 0;
    };

    std::optional<KeyboardState> setStateAside() {
        XkbStateRec state{};
        if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
        const KeyboardState saved{state.locked_mods, state.latched_mods, state.locked_group, state.latched_group};
        if (saved.lockedMods) XkbLockModifiers(display_.get(), XkbUseCoreKbd, saved.lockedMods, 0);
        if (saved.latchedMods) XkbLatchModifiers(display_.get(), XkbUseCoreKbd, saved.latchedMods, 0);
        if (saved.lockedGroup) XkbLockGroup(display_.get(), XkbUseCoreKbd, 0);
        if (saved.latchedGroup) XkbLatchGroup(display_.get(), XkbUseCoreKbd, 0);
        return saved;
    }

    void putStateBack(const KeyboardState& saved) {
        if (saved.lockedMods) XkbLockModifiers(display_.get(), XkbUseCoreKbd, saved.lockedMods, saved.lockedMods);
        if (saved.lockedGroup) XkbLockGroup(display_.get(), XkbUseCoreKbd, unsigned(saved.lockedGroup));
        if (saved.latchedMods) XkbLatchModifiers(display_.get(), XkbUseCoreKbd, saved.latchedMods, saved.latchedMods);
        if (saved.latchedGroup) XkbLatchGroup(display_.get(), XkbUseCoreKbd, unsigned(saved.latchedGroup));
    }

    // Keysym -> (keycode, needs Shift) for the keys of the first group, the spares left out.
    Layout readLayout() {
        Layout layout;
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

    // How many code points from `from` on one keymap change types: all of them up to the first
    // character that would need one spare more than there are.
    size_t batchLength(const Layout& layout, const std::u32string& text, size_t from) const {
        std::vector<KeySym> offLayout;
        size_t end = from;
        for (; end < text.size(); ++end) {
            const auto keysym = keysymFor(text[end]);
            if (!keysym || layout.count(*keysym)) continue;
            if (std::find(offLayout.begin(), offLayout.end(), *keysym) != offLayout.end()) continue;
            if (offLayout.size() == std::max<size_t>(spares_.size(), 1)) break;
            offLayout.push_back(*keysym);
        }
        return std::max<size_t>(end - from, 1);
    }

    // Binds the batch's characters that the layout lacks to spares in one keymap change, then types
    // the batch. False when there is no spare to type with.
    bool typeBatch(const Layout& layout, std::u32string_view batch) {
        std::vector<KeySym> needed;
        for (char32_t cp : batch) {
            const auto keysym = keysymFor(cp);
            if (keysym && !layout.count(*keysym) &&
                std::find(needed.begin(), needed.end(), *keysym) == needed.end()) {
                needed.push_back(*keysym);
            }
        }
        if (!needed.empty() && spares_.empty()) {
            Log::error(kCategory, "no spare keycode to type text with");
            return false;
        }
        if (!needed.empty()) bindAll(needed);
        for (char32_t cp : batch) {
            const auto keysym = keysymFor(cp);
            if (!keysym) continue;
            if (auto direct = layout.find(*keysym); direct != layout.end()) {
                const auto [code, shifted] = direct->second;
                if (shifted) XTestFakeKeyEvent(display_.get(), shiftKeycode_, True, CurrentTime);
                XTestFakeKeyEvent(display_.get(), code, True, CurrentTime);
                XTestFakeKeyEvent(display_.get(), code, False, CurrentTime);
                if (shifted) XTestFakeKeyEvent(display_.get(), shiftKeycode_, False, CurrentTime);
                continue;
            }
            auto spare = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.bound == *keysym; });
            if (spare == spares_.end()) continue;  // more characters than spares: only when there are none
            XTestFakeKeyEvent(display_.get(), spare->code, True, CurrentTime);
            XTestFakeKeyEvent(display_.get(), spare->code, False, CurrentTime);
            spare->pressed = true;
        }
        XFlush(display_.get());
        const auto now = std::chrono::steady_clock::now();
        for (auto& spare : spares_) {
            if (spare.pressed) spare.pressedAt = now;
            spare.pressed = false;
        }
        return true;
    }

    // Gives every keysym of `needed` (at most one per spare) a spare: those already bound keep
    // theirs, the others take the spares the batch does not need, least recently bound first.
    void bindAll(const std::vector<KeySym>& needed) {
        std::vector<KeySym> missing;
        for (KeySym keysym : needed) {
            if (std::none_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.bound == keysym; })) {
                missing.push_back(keysym);
            }
        }
        if (missing.empty()) return;
        std::vector<Spare*> free;
        for (auto& spare : spares_) {
            if (std::find(needed.begin(), needed.end(), spare.bound) == needed.end()) free.push_back(&spare);
        }
        std::stable_sort(free.begin(), free.end(), [](const Spare* a, const Spare* b) { return a->boundAt < b->boundAt; });
        std::vector<std::pair<Spare*, KeySym>> changes;
        for (size_t i = 0; i < missing.size() && i < free.size(); ++i) changes.emplace_back(free[i], missing[i]);
        // Only a batch right behind the one that used these keys waits, and only briefly.
        auto due = std::chrono::steady_clock::time_point{};
        for (const auto& change : changes) {
            if (change.first->bound != NoSymbol) due = std::max(due, change.first->pressedAt + kRebindGuard);
        }
        if (std::chrono::steady_clock::now() < due) {
            XSync(display_.get(), False);
            std::this_thread::sleep_until(due);
        }
        ++bindCounter_;
        for (auto& [spare, keysym] : changes) {
            spare->bound = keysym;
            spare->boundAt = bindCounter_;
        }
        writeSpares(changes);
    }

    // One keymap change for the given spares: a spare with a keysym gets it on a one-level key,
    // one without gets its original empty entry back. The keys between them are written back as
    // the server has them now.
    void writeSpares(const std::vector<std::pair<Spare*, KeySym>>& changes) {
        if (changes.empty()) return;
        Display* display = display_.get();
        KeyCode low = 255, high = 0;
        for (const auto& change : changes) {
            low = std::min(low, change.first->code);
            high = std::max(high, change.first->code);
        }
        // Read fresh: the keys between the spares go back exactly as the server has them now.
        XkbDescPtr keymap = XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd);
        if (!keymap) {
            Log::error(kCategory, "cannot read the keyboard map to bind spare keycodes");
            return;
        }
        for (const auto& [spare, keysym] : changes) {
            XkbSymMapPtr entry = &keymap->map->key_sym_map[spare->code];
            if (keysym == NoSymbol) {
                // Empty again: its own key types, no group and so no symbols.
                std::copy(std::begin(spare->original.kt_index), std::end(spare->original.kt_index),
                          std::begin(entry->kt_index));
                entry->width = spare->original.width;
                entry->group_info = 0;
                continue;
            }
            KeySym* syms = XkbResizeKeySyms(keymap, spare->code, 1);
            if (!syms) continue;
            syms[0] = keysym;
            for (auto& index : entry->kt_index) index = XkbOneLevelIndex;
            entry->group_info = XkbSetNumGroups(0, 1);
            entry->width = 1;
        }
        XkbMapChangesRec request{};
        request.changed = XkbKeySymsMask;
        request.first_key_sym = low;
        request.num_key_syms = high - low + 1;
        XkbChangeMap(display, keymap, &request);
        XkbFreeKeyboard(keymap, 0, True);
    }

    // Keycodes without any keysym: no physical key types anything through them.
    void findSpareKeycodes() {
        sparesFound_ = true;
        Display* display = display_.get();
        XkbDescPtr keymap = XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd);
        if (!keymap) return;
        // From the top down: the highest keycodes are the least likely to exist on a real keyboard.
        for (int code = keymap->max_key_code; code >= keymap->min_key_code && spares_.size() < kMaxSpareKeycodes;
             --code) {
            const KeySym* syms = XkbKeySymsPtr(keymap, code);
            if (std::any_of(syms, syms + XkbKeyNumSyms(keymap, code), [](KeySym s) { return s != NoSymbol; })) {
                continue;
            }
            Spare spare;
            spare.code = KeyCode(code);
            spare.original = keymap->map->key_sym_map[code];
            spares_.push_back(spare);
        }
        XkbFreeKeyboard(keymap, 0, True);
    }

    void restoreLocked() {
        std::vector<std::pair<Spare*, KeySym>> changes;
        for (auto& spare : spares_) {
            if (spare.bound == NoSymbol) continue;
            spare.bound = NoSymbol;
            changes.emplace_back(&spare, NoSymbol);
        }
        writeSpares(changes);
    }

    std::mutex mutex_;
    std::unique_ptr<Display, DisplayCloser> display_;
    std::unique_ptr<KeyboardKeyNames> keyNames_;  // none: keys by position post nothing
    std::vector<Spare> spares_;
    bool sparesFound_ = false;
    KeyCode shiftKeycode_ = 50;
    uint64_t bindCounter_ = 0;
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
