// EventPoster on XTest. One X connection per poster, guarded by a mutex because the session queue,
// the momentum queue and the main queue all post through the same poster.

#include "Platform/Desktop/EventPoster.h"

#include "Platform/Core/Log.h"
#include "Platform/X11/KeyboardKeyNames.h"
#include "Platform/X11/XErrorTrap.h"
#include "Platform/X11/XEventReader.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char* kCategory = "InputInjector";
// Spare keycodes kept for typing characters the layout lacks. (A stock keymap has about 20 keycodes
// without symbols.)
constexpr size_t kMaxSpareKeycodes = 16;
// Each spare key carries a character in each of XKB's four groups and on two levels (the second
// with Shift): 128 places for characters outside the layout. A batch of text binds up to one
// character per spare and group (64) in one keymap change, into the places whose last press is
// longest ago; the next batch takes the other places, so a place is bound again only after another
// batch has been typed, and its wait below mostly passes while that batch is typed. The first
// level and the first group come first, so a text typed a few characters at a time needs neither
// Shift nor a group.
constexpr int kGroups = XkbNumKbdGroups;
constexpr int kLevels = 2;
// A client looks a key's keysym up when it handles the key event, not when the server sends it: a
// client that handles a press after the press's place was bound to another character types that
// one. So a place is bound again only once the client the keys went to has handled its last press.
// That is known for a client that answers the window manager's ping (_NET_WM_PING, as Qt and GTK
// windows do): it answers in the order of its events, so its answer to a ping sent after a batch's
// presses says it has handled them. Such a client gets up to kAnswerWait to answer; one that does
// not answer in time is taken as not answering until it answers again.
constexpr auto kAnswerWait = std::chrono::milliseconds(1000);
// For a client that does not answer pings (xterm, most Xlib and Xt programs) nothing says when it
// has handled a key, and a place pressed less than this long ago is not bound again. Typing 4096
// distinct ideographs into xterm on a loaded machine gave wrong characters in every run at 8, 16
// and 32 ms and none at this wait; no wait is certain for a client that stalls longer than it.
constexpr auto kRebindGuard = std::chrono::milliseconds(50);
// Marks our pings (in the fourth word, which the answer carries back) among the window manager's.
constexpr long kPingMark = 0x4F52565A;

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

// The connection's resource base and mask as the server gave them at connection set-up (Xlib's
// public display structure names them private3 and private4). Every client's identifiers share
// the mask's bits above it with nothing else: the bits outside the mask name the client.
XID resourceBase(Display* display) { return reinterpret_cast<_XPrivDisplay>(display)->private3; }
XID resourceMask(Display* display) { return reinterpret_cast<_XPrivDisplay>(display)->private4; }

class XTestEventPoster final : public EventPoster {
public:
    XTestEventPoster(Display* display, std::unique_ptr<KeyboardKeyNames> keyNames, std::string displayName)
        : display_(display), keyNames_(std::move(keyNames)), displayName_(std::move(displayName)) {
        char wmProtocols[] = "WM_PROTOCOLS", netWmPing[] = "_NET_WM_PING";
        char* names[] = {wmProtocols, netWmPing};
        Atom atoms[2] = {None, None};
        XInternAtoms(display, names, 2, False, atoms);
        wmProtocols_ = atoms[0];
        netWmPing_ = atoms[1];
        // Our connection's resource base tells our pings from another poster's.
        resourceBase_ = uint32_t(resourceBase(display));
    }

    ~XTestEventPoster() override {
        answers_.reset();  // its thread takes the mutex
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
        std::unique_lock lock(mutex_);
        if (!sparesFound_) findSpareKeycodes();
        const auto saved = setStateAside();
        const auto layout = readLayout();
        for (size_t from = 0; from < text.size();) {
            const size_t length = batchLength(layout, text, from);
            if (!typeBatch(lock, layout, std::u32string_view(text).substr(from, length))) break;
            from += length;
        }
        putStateBack(saved);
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
        return batchLength(knownLayout(), text, 0);
    }

    double textBatchWait(const std::u32string& text, std::function<void()> sooner) override {
        std::lock_guard lock(mutex_);
        if (!sparesFound_) findSpareKeycodes();
        const Layout& layout = knownLayout();
        const auto batch = std::u32string_view(text).substr(0, batchLength(layout, text, 0));
        const auto now = std::chrono::steady_clock::now();
        noteSilentClients(now);
        const auto due = dueOf(placesFor(offLayoutKeysyms(layout, batch), now));
        sooner_ = due > now ? std::move(sooner) : nullptr;
        return due > now ? std::chrono::duration<double>(due - now).count() : 0;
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
    struct SpareKey {
        KeyCode code = 0;
        XkbSymMapRec original{};  // its entry before it was first bound
    };

    // One place for a character: a spare key in one group, on one level.
    struct Place {
        size_t key = 0;  // in spares_
        int group = 0;
        int level = 0;
        KeySym bound = NoSymbol;
        uint64_t boundAt = 0;  // bindCounter_ when it was given its keysym
        bool pressed = false;  // in the batch being typed
        std::chrono::steady_clock::time_point pressedAt;
        uint32_t ping = 0;     // the ping sent after its last press; 0: none was
        Window pingWindow = None;
        bool answered = false;  // the client has answered that ping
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
        group_ = 0;
        XkbStateRec state{};
        if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
        const KeyboardState saved{state.locked_mods, state.latched_mods, state.locked_group, state.latched_group};
        if (saved.lockedMods) XkbLockModifiers(display_.get(), XkbUseCoreKbd, saved.lockedMods, 0);
        if (saved.latchedMods) XkbLatchModifiers(display_.get(), XkbUseCoreKbd, saved.latchedMods, 0);
        if (saved.lockedGroup) XkbLockGroup(display_.get(), XkbUseCoreKbd, 0);
        // A group latch adds to the latched group: latching its opposite clears it.
        if (saved.latchedGroup) XkbLatchGroup(display_.get(), XkbUseCoreKbd, unsigned(-saved.latchedGroup));
        return saved;
    }

    void putStateBack(const std::optional<KeyboardState>& saved) {
        const KeyboardState state = saved.value_or(KeyboardState{});
        if (group_ != state.lockedGroup) XkbLockGroup(display_.get(), XkbUseCoreKbd, unsigned(state.lockedGroup));
        if (state.lockedMods) XkbLockModifiers(display_.get(), XkbUseCoreKbd, state.lockedMods, state.lockedMods);
        if (state.latchedMods) XkbLatchModifiers(display_.get(), XkbUseCoreKbd, state.latchedMods, state.latchedMods);
        if (state.latchedGroup) XkbLatchGroup(display_.get(), XkbUseCoreKbd, unsigned(state.latchedGroup));
    }

    // The keys that follow are looked up in `group` (the layout's characters in the first).
    void lockGroup(int group) {
        if (group == group_) return;
        XkbLockGroup(display_.get(), XkbUseCoreKbd, unsigned(group));
        group_ = group;
    }

    // The layout as typeText last read it, to plan the next text by (typeText reads it again and
    // types by what it reads: planned with an older layout, a text is at worst typed in more batches).
    const Layout& knownLayout() {
        if (!layout_) readLayout();
        return *layout_;
    }

    // Keysym -> (keycode, needs Shift) for the keys of the first group, the spares left out.
    const Layout& readLayout() {
        Layout& layout = layout_.emplace();
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(display_.get(), &minCode, &maxCode);
        KeySym* map = XGetKeyboardMapping(display_.get(), KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (!map) return layout;
        for (int level = 0; level < std::min(perCode, 2); ++level) {
            for (int code = minCode; code <= maxCode; ++code) {
                const bool spare = std::any_of(spares_.begin(), spares_.end(),
                                               [&](const SpareKey& s) { return s.code == code; });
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
    // character that would need one place more than a batch may bind (one per spare and group).
    size_t batchLength(const Layout& layout, const std::u32string& text, size_t from) const {
        const size_t limit = std::max<size_t>(spares_.size() * kGroups, 1);
        std::vector<KeySym> offLayout;
        size_t end = from;
        for (; end < text.size(); ++end) {
            const auto keysym = keysymFor(text[end]);
            if (!keysym || layout.count(*keysym)) continue;
            if (std::find(offLayout.begin(), offLayout.end(), *keysym) != offLayout.end()) continue;
            if (offLayout.size() == limit) break;
            offLayout.push_back(*keysym);
        }
        return std::max<size_t>(end - from, 1);
    }

    void tap(KeyCode code, bool shifted) {
        if (shifted) XTestFakeKeyEvent(display_.get(), shiftKeycode_, True, CurrentTime);
        XTestFakeKeyEvent(display_.get(), code, True, CurrentTime);
        XTestFakeKeyEvent(display_.get(), code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(display_.get(), shiftKeycode_, False, CurrentTime);
    }

    // Binds the batch's characters that the layout lacks to places in one keymap change, then
    // types the batch, each character in the group of its place. False when there is no spare to
    // type with.
    bool typeBatch(std::unique_lock<std::mutex>& lock, const Layout& layout, std::u32string_view batch) {
        const auto needed = offLayoutKeysyms(layout, batch);
        if (!needed.empty() && spares_.empty()) {
            Log::error(kCategory, "no spare keycode to type text with");
            return false;
        }
        if (!needed.empty()) bindAll(lock, needed);
        // Asked before the keys go: a question asked after them would wait for the server to deliver them.
        const Window target = needed.empty() ? None : pingTarget();
        for (char32_t cp : batch) {
            const auto keysym = keysymFor(cp);
            if (!keysym) continue;
            if (auto direct = layout.find(*keysym); direct != layout.end()) {
                lockGroup(0);
                tap(direct->second.first, direct->second.second);
                continue;
            }
            auto place = std::find_if(places_.begin(), places_.end(), [&](const Place& p) { return p.bound == *keysym; });
            if (place == places_.end()) continue;  // more characters than places: only when there are none
            lockGroup(place->group);
            tap(spares_[place->key].code, place->level == 1);
            place->pressed = true;
        }
        const bool pressedSpares = std::any_of(places_.begin(), places_.end(), [](const Place& p) { return p.pressed; });
        const uint32_t ping = pressedSpares ? sendPing(target) : 0;
        XFlush(display_.get());
        const auto now = std::chrono::steady_clock::now();
        for (auto& place : places_) {
            if (!place.pressed) continue;
            place.pressedAt = now;
            place.ping = ping;
            place.pingWindow = target;
            place.answered = false;
            place.pressed = false;
        }
        return true;
    }

    // Pings `target` (see pingTarget): its answer comes after its client has handled the keys typed
    // so far. The ping's number; 0 when none was sent.
    uint32_t sendPing(Window target) {
        if (target == None || !startReadingAnswers()) return 0;
        if (++pingSerial_ == 0) ++pingSerial_;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = wmProtocols_;
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(netWmPing_);
        event.xclient.data.l[1] = long(pingSerial_);  // in the timestamp's place: the client sends it back
        event.xclient.data.l[2] = long(target);
        event.xclient.data.l[3] = kPingMark;
        event.xclient.data.l[4] = long(resourceBase_);
        XSendEvent(display_.get(), target, False, NoEventMask, &event);
        return pingSerial_;
    }

    // The window that answers pings for the client the keys go to: the focus window (with the focus
    // following the pointer, the deepest window under it) or the nearest of its ancestors that
    // belongs to the same client (window identifiers carry their client's resource base) and lists
    // _NET_WM_PING in WM_PROTOCOLS. None when there is no such window.
    Window pingTarget() {
        Display* display = display_.get();
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        if (focus == PointerRoot) focus = windowUnderPointer();
        if (focus == None) return None;
        if (focus == focusSeen_) return pingWindow_;
        focusSeen_ = focus;
        pingWindow_ = None;
        XErrorTrap trap(display);  // the window may be gone already
        const XID clientMask = ~resourceMask(display);
        const Window root = DefaultRootWindow(display);
        for (Window window = focus; window != None && window != root;) {
            if ((window & clientMask) != (focus & clientMask)) break;  // a window manager's frame
            Atom* protocols = nullptr;
            int count = 0;
            if (XGetWMProtocols(display, window, &protocols, &count)) {
                const bool pings = std::find(protocols, protocols + count, netWmPing_) != protocols + count;
                XFree(protocols);
                if (pings) {
                    pingWindow_ = window;
                    break;
                }
            }
            Window rootReturn = None, parent = None, *children = nullptr;
            unsigned childCount = 0;
            if (!XQueryTree(display, window, &rootReturn, &parent, &children, &childCount)) break;
            if (children) XFree(children);
            window = parent;
        }
        if (trap.finish()) pingWindow_ = None;
        return pingWindow_;
    }

    Window windowUnderPointer() {
        Display* display = display_.get();
        const Window root = DefaultRootWindow(display);
        Window window = root;
        for (int depth = 0; depth < 64; ++depth) {
            Window rootReturn = None, child = None;
            int rootX = 0, rootY = 0, x = 0, y = 0;
            unsigned mask = 0;
            if (!XQueryPointer(display, window, &rootReturn, &child, &rootX, &rootY, &x, &y, &mask) || child == None) {
                break;
            }
            window = child;
        }
        return window == root ? None : window;
    }

    // Answers to pings arrive on the root window (sent to whoever listens for its substructure): a
    // connection of our own reads them on its own thread as they come.
    bool startReadingAnswers() {
        if (answers_) return true;
        if (answersFailed_) return false;
        Display* reader = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
        if (reader) {
            XSelectInput(reader, DefaultRootWindow(reader), SubstructureNotifyMask | StructureNotifyMask);
            XSync(reader, False);
            answers_ = XEventReader::start(reader, [this](XEvent& event) { answerArrived(event); }, [] {});
        }
        answersFailed_ = !answers_;
        if (answersFailed_) Log::error(kCategory, "cannot read ping answers: typing waits a fixed time instead");
        return !answersFailed_;
    }

    // On the reader's thread.
    void answerArrived(const XEvent& event) {
        if (event.type != ClientMessage || event.xclient.message_type != wmProtocols_ || event.xclient.format != 32) {
            return;
        }
        const long* words = event.xclient.data.l;
        if (Atom(words[0]) != netWmPing_ || words[3] != kPingMark || uint32_t(words[4]) != resourceBase_) return;
        const auto serial = uint32_t(words[1]);
        const auto window = Window(uint32_t(words[2]));
        std::function<void()> sooner;
        {
            std::lock_guard lock(mutex_);
            silent_.erase(window);
            for (auto& place : places_) {
                // Answers come in the order of the pings: this one answers the earlier ones too.
                if (place.ping != 0 && place.pingWindow == window && int32_t(serial - place.ping) >= 0) {
                    place.answered = true;
                }
            }
            sooner = std::move(sooner_);
            sooner_ = nullptr;
        }
        answered_.notify_all();
        if (sooner) sooner();
    }

    // The distinct keysyms of `batch` that the layout lacks, in order.
    static std::vector<KeySym> offLayoutKeysyms(const Layout& layout, std::u32string_view batch) {
        std::vector<KeySym> needed;
        for (char32_t cp : batch) {
            const auto keysym = keysymFor(cp);
            if (keysym && !layout.count(*keysym) &&
                std::find(needed.begin(), needed.end(), *keysym) == needed.end()) {
                needed.push_back(*keysym);
            }
        }
        return needed;
    }

    // When a place may take another keysym: at once when the client has answered for its last
    // press, else once the client's time to answer or the fixed wait has passed.
    std::chrono::steady_clock::time_point readyAt(const Place& place) const {
        if (place.bound == NoSymbol || place.answered) return {};
        if (place.ping != 0 && !silent_.count(place.pingWindow)) return place.pressedAt + kAnswerWait;
        return place.pressedAt + kRebindGuard;
    }

    // Clients that have not answered a ping in time are taken as not answering until they do.
    void noteSilentClients(std::chrono::steady_clock::time_point now) {
        for (const auto& place : places_) {
            if (place.bound != NoSymbol && place.ping != 0 && !place.answered && now >= place.pressedAt + kAnswerWait) {
                silent_.insert(place.pingWindow);
            }
        }
    }

    // The keysyms of `needed` that no place holds, each with the place it is to take: places the
    // batch does not need, first those pressed long enough ago to be bound again at once (the first
    // level and group first, least recently bound first), then those pressed longest ago.
    std::vector<std::pair<Place*, KeySym>> placesFor(const std::vector<KeySym>& needed,
                                                     std::chrono::steady_clock::time_point now) {
        std::vector<KeySym> missing;
        for (KeySym keysym : needed) {
            if (std::none_of(places_.begin(), places_.end(), [&](const Place& p) { return p.bound == keysym; })) {
                missing.push_back(keysym);
            }
        }
        std::vector<Place*> free;
        for (auto& place : places_) {
            if (std::find(needed.begin(), needed.end(), place.bound) == needed.end()) free.push_back(&place);
        }
        std::stable_sort(free.begin(), free.end(), [&](const Place* a, const Place* b) {
            const bool aReady = readyAt(*a) <= now, bReady = readyAt(*b) <= now;
            if (aReady != bReady) return aReady;
            if (!aReady && readyAt(*a) != readyAt(*b)) return readyAt(*a) < readyAt(*b);
            return std::tie(a->level, a->group, a->boundAt) < std::tie(b->level, b->group, b->boundAt);
        });
        std::vector<std::pair<Place*, KeySym>> chosen;
        for (size_t i = 0; i < missing.size() && i < free.size(); ++i) chosen.emplace_back(free[i], missing[i]);
        return chosen;
    }

    std::chrono::steady_clock::time_point dueOf(const std::vector<std::pair<Place*, KeySym>>& chosen) const {
        auto due = std::chrono::steady_clock::time_point{};
        for (const auto& [place, keysym] : chosen) due = std::max(due, readyAt(*place));
        return due;
    }

    // Gives every keysym of `needed` (at most one per spare and group) a place, in one keymap change.
    void bindAll(std::unique_lock<std::mutex>& lock, const std::vector<KeySym>& needed) {
        auto now = std::chrono::steady_clock::now();
        noteSilentClients(now);
        auto chosen = placesFor(needed, now);
        if (chosen.empty()) return;
        // The injector waits for textBatchWait before it types a batch; this wait is only for a text
        // typed at once. An answer may free places sooner: choose again after each.
        while (now < dueOf(chosen)) {
            XFlush(display_.get());
            answered_.wait_until(lock, dueOf(chosen));
            now = std::chrono::steady_clock::now();
            noteSilentClients(now);
            chosen = placesFor(needed, now);
        }
        ++bindCounter_;
        std::vector<size_t> keys;
        for (const auto& [place, keysym] : chosen) {
            place->bound = keysym;
            place->boundAt = bindCounter_;
            keys.push_back(place->key);
        }
        writeSpares(keys);
    }

    // One keymap change for the given spare keys: a key with bound places gets them (as many groups
    // as its highest bound place needs, one level or two), one without any gets its original empty
    // entry back. The keys between them are written back as the server has them now.
    void writeSpares(const std::vector<size_t>& keys) {
        if (keys.empty()) return;
        Display* display = display_.get();
        KeyCode low = 255, high = 0;
        for (size_t key : keys) {
            low = std::min(low, spares_[key].code);
            high = std::max(high, spares_[key].code);
        }
        // Read fresh: the keys between the spares go back exactly as the server has them now.
        XkbDescPtr keymap = XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd);
        if (!keymap) {
            Log::error(kCategory, "cannot read the keyboard map to bind spare keycodes");
            return;
        }
        for (size_t key : keys) {
            const SpareKey& spare = spares_[key];
            XkbSymMapPtr entry = &keymap->map->key_sym_map[spare.code];
            int groups = 0, width = 0;
            for (const Place& place : places_) {
                if (place.key != key || place.bound == NoSymbol) continue;
                groups = std::max(groups, place.group + 1);
                width = std::max(width, place.level + 1);
            }
            if (groups == 0) {
                // Empty again: its own key types, no group and so no symbols.
                std::copy(std::begin(spare.original.kt_index), std::end(spare.original.kt_index),
                          std::begin(entry->kt_index));
                entry->width = spare.original.width;
                entry->group_info = 0;
                continue;
            }
            KeySym* syms = XkbResizeKeySyms(keymap, spare.code, groups * width);
            if (!syms) continue;
            std::fill(syms, syms + groups * width, KeySym(NoSymbol));
            for (const Place& place : places_) {
                if (place.key == key && place.group < groups && place.level < width) {
                    syms[place.group * width + place.level] = place.bound;
                }
            }
            for (auto& index : entry->kt_index) index = width == 1 ? XkbOneLevelIndex : XkbTwoLevelIndex;
            entry->group_info = XkbSetNumGroups(0, groups);
            entry->width = width;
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
            spares_.push_back(SpareKey{KeyCode(code), keymap->map->key_sym_map[code]});
        }
        XkbFreeKeyboard(keymap, 0, True);
        for (int level = 0; level < kLevels; ++level) {
            for (int group = 0; group < kGroups; ++group) {
                for (size_t key = 0; key < spares_.size(); ++key) {
                    Place place;
                    place.key = key;
                    place.group = group;
                    place.level = level;
                    places_.push_back(place);
                }
            }
        }
    }

    void restoreLocked() {
        std::vector<size_t> keys;
        for (auto& place : places_) {
            if (place.bound == NoSymbol) continue;
            place.bound = NoSymbol;
            if (std::find(keys.begin(), keys.end(), place.key) == keys.end()) keys.push_back(place.key);
        }
        writeSpares(keys);
    }

    std::mutex mutex_;
    std::condition_variable answered_;  // a client answered a ping
    std::unique_ptr<Display, DisplayCloser> display_;
    std::unique_ptr<KeyboardKeyNames> keyNames_;  // none: keys by position post nothing
    std::string displayName_;
    std::vector<SpareKey> spares_;
    std::vector<Place> places_;
    std::optional<Layout> layout_;
    bool sparesFound_ = false;
    int group_ = 0;  // the group typing has locked
    KeyCode shiftKeycode_ = 50;
    uint64_t bindCounter_ = 0;
    // Pings and their answers.
    Atom wmProtocols_ = None;
    Atom netWmPing_ = None;
    uint32_t resourceBase_ = 0;
    uint32_t pingSerial_ = 0;
    Window focusSeen_ = None;   // the focus window pingTarget last looked at
    Window pingWindow_ = None;  // and the window it pings for it
    std::set<Window> silent_;   // clients that did not answer in time
    std::function<void()> sooner_;  // textBatchWait's caller, woken by an answer
    bool answersFailed_ = false;
    std::unique_ptr<XEventReader> answers_;  // last: stopped before the rest goes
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
    return std::make_shared<XTestEventPoster>(display, KeyboardKeyNames::open(displayName), displayName);
}
