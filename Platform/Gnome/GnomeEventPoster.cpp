#include "Platform/Gnome/GnomeEventPoster.h"

#include "Platform/Core/Log.h"
#include "Platform/Gnome/GnomeKeyboardLayout.h"
#include "Platform/Gnome/GnomeVirtualMonitors.h"
#include "Platform/Gnome/MutterDisplayState.h"
#include "Platform/Gnome/RemoteDesktopSession.h"
#include "Platform/Gnome/ScreenCastSession.h"
#include "Platform/Gnome/StandardKeymap.h"
#include "Platform/Gnome/WaylandSeat.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr const char* kLog = "Input";
constexpr uint8_t kEvdevOffset = 8;  // XKB (and X) keycodes are evdev codes plus 8
// How long a new input session waits for the compositor to give clients its keyboard and pointer.
constexpr int kSeatReadyMs = 3000;
// And then how long the clients are given to take them: a client on a busy desktop can take its new
// keyboard a good while after the compositor offered it, and keys sent before that reach nobody (the
// first keys typed while a session was opening were lost that way). Only input sent that early waits.
constexpr auto kClientsTakeSeat = std::chrono::milliseconds(500);
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

}  // namespace

struct GnomeEventPoster::State {
    std::shared_ptr<GnomeBus> bus;
    std::shared_ptr<RemoteDesktopSession> session;
    std::unique_ptr<ScreenCastSession> screens;
    StandardKeymap keys;
    // The layout the compositor types text with; none: it is unknown and every character is sent.
    std::optional<GnomeKeyboardLayout> layoutTyped = GnomeKeyboardLayout::current();
    bool canType(char32_t character) const { return !layoutTyped || layoutTyped->canType(character); }
    std::shared_ptr<GnomeVirtualMonitors> virtualMonitors = GnomeVirtualMonitors::shared();
    // Set once the clients have been offered the session's keyboard and pointer (or that wait gave
    // up); every event waits for it, so the first one reaches them.
    std::shared_future<void> seatReady;
    void awaitSeat() const {
        if (seatReady.valid()) seatReady.wait();
    }
    unsigned layoutSubscription = 0;
    std::atomic<bool> layoutChanged{false};

    std::mutex lock;
    // The monitors as last read, and our own recording of each that was there when the session
    // started (connector to stream); our virtual monitors are reached through their own routes.
    std::vector<MutterDisplayState::LogicalMonitor> layout;
    uint64_t layoutGeneration = 0;
    std::map<std::string, std::string> monitorStreams;
    std::optional<Point> pointer;
    // The session whose pointer motion placed last: buttons and wheel steps go through it, in order
    // behind that motion, so that they land where it went.
    std::shared_ptr<RemoteDesktopSession> pointerSession;
    std::shared_ptr<GnomeCursorProbe> cursor = GnomeCursorProbe::shared();

    // Under `lock`: reads the monitors again after the compositor or our virtual monitors changed.
    void refreshLayout() {
        const uint64_t generation = virtualMonitors->generation();
        if (!layoutChanged.exchange(false) && generation == layoutGeneration) return;
        layoutGeneration = generation;
        std::string error;
        if (const std::optional<MutterDisplayState> now = MutterDisplayState::read(*bus, &error)) {
            layout = now->logicalMonitors;
        } else {
            Log::error(kLog, "the monitors cannot be read: " + error);
        }
    }
};

std::shared_ptr<GnomeEventPoster> GnomeEventPoster::create(const GnomeDesktop& desktop, std::string* error) {
    std::shared_ptr<GnomeBus> bus = GnomeBus::connect(desktop.busAddress, error);
    if (!bus) return nullptr;
    std::shared_ptr<GnomeEventPoster> poster(new GnomeEventPoster());
    poster->state_ = std::make_unique<State>();
    State& state = *poster->state_;
    state.bus = bus;
    state.session = RemoteDesktopSession::create(bus, error);
    if (!state.session) return nullptr;
    state.screens = ScreenCastSession::create(bus, state.session->id(), error);
    if (!state.screens) return nullptr;
    State* shared = &state;
    state.layoutSubscription = bus->subscribe(kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "MonitorsChanged",
                                              [shared](GVariant*) { shared->layoutChanged = true; });
    const std::optional<MutterDisplayState> displays = MutterDisplayState::read(*bus, error);
    if (!displays) return nullptr;
    state.layout = displays->logicalMonitors;
    state.layoutGeneration = state.virtualMonitors->generation();
    for (const auto& logical : displays->logicalMonitors) {
        if (logical.connectors.empty()) continue;
        const std::string& connector = logical.connectors.front();
        if (state.virtualMonitors->pointerRoute(connector)) continue;
        std::string failure;
        const std::string path = state.screens->recordMonitor(connector, ScreenCastSession::Cursor::hidden, &failure);
        if (path.empty()) {
            Log::error(kLog, "no pointer stream for " + connector + ": " + failure);
            continue;
        }
        state.monitorStreams[connector] = path;
    }
    if (!state.session->start(error)) return nullptr;
    // The compositor makes the session's keyboard and pointer when each is first used, and the event
    // that makes one reaches no client: on a desktop without a keyboard and pointer of its own the
    // clients get theirs only with it (the first key of every session was lost that way). A tap of
    // the key no layout gives a symbol and a move by nothing make both without typing or moving
    // anything (a release alone makes no keyboard); input waits until the clients have been offered them.
    state.session->keycode(KEY_UNKNOWN, true);
    state.session->keycode(KEY_UNKNOWN, false);
    state.session->motionRelative(0, 0);
    // That wait runs apart, so that making the poster does not hold its caller up (a session makes it
    // as the viewer authenticates, alongside starting the capture).
    std::promise<void> seat;
    state.seatReady = seat.get_future().share();
    std::thread([socket = desktop.resolvedWaylandSocket(), seat = std::move(seat)]() mutable {
        std::string notReady;
        if (!WaylandSeat::awaitKeyboardAndPointer(socket, kSeatReadyMs, &notReady)) {
            Log::error(kLog, "the first input may not arrive: " + notReady);
        } else {
            std::this_thread::sleep_for(kClientsTakeSeat);
        }
        seat.set_value();
    }).detach();
    if (!state.keys.keymap) Log::error(kLog, "no standard key positions: keys by name are unavailable");
    if (state.layoutTyped) {
        const auto& names = state.layoutTyped->names();
        Log::info(kLog, "text is typed on the layout \"" + (names.layout.empty() ? std::string("default") : names.layout) +
                            (names.variant.empty() ? "" : "+" + names.variant) + "\"");
    }
    return poster;
}

GnomeEventPoster::~GnomeEventPoster() {
    if (!state_) return;
    if (state_->layoutSubscription) state_->bus->unsubscribe(state_->layoutSubscription);
    if (state_->session) state_->session->stop();
}

void GnomeEventPoster::motion(int x, int y) {
    State& state = *state_;
    state.awaitSeat();
    std::lock_guard<std::mutex> guard(state.lock);
    state.refreshLayout();
    // The monitor under the point, or the nearest one (the point is then moved onto its edge), of those
    // the pointer can be placed on: our virtual monitors through their routes, the others through our
    // own recordings of them.
    struct Target {
        const MutterDisplayState::LogicalMonitor* area = nullptr;
        std::shared_ptr<RemoteDesktopSession> session;
        std::string stream;
    };
    Target target;
    long best = 0;
    for (const auto& logical : state.layout) {
        if (logical.connectors.empty()) continue;
        const std::string& connector = logical.connectors.front();
        Target candidate{&logical, nullptr, {}};
        std::optional<GnomeVirtualMonitors::PointerRoute> own = state.virtualMonitors->pointerRoute(connector);
        if (own) {
            candidate.session = own->session;
            candidate.stream = own->stream;
        } else if (const auto found = state.monitorStreams.find(connector); found != state.monitorStreams.end()) {
            candidate.session = state.session;
            candidate.stream = found->second;
        } else {
            continue;
        }
        const long dx =
            x < logical.x ? logical.x - x : (x >= logical.x + logical.width ? x - (logical.x + logical.width - 1) : 0);
        const long dy =
            y < logical.y ? logical.y - y : (y >= logical.y + logical.height ? y - (logical.y + logical.height - 1) : 0);
        const long distance = dx * dx + dy * dy;
        if (!target.area || distance < best) {
            target = std::move(candidate);
            best = distance;
        }
    }
    if (!target.area) return;
    const auto& area = *target.area;
    const int cx = std::clamp(x, area.x, area.x + std::max(area.width, 1) - 1);
    const int cy = std::clamp(y, area.y, area.y + std::max(area.height, 1) - 1);
    // Stream pixels: the monitor's own pixels, its logical size times its scale.
    target.session->motionAbsolute(target.stream, (cx - area.x) * area.scale, (cy - area.y) * area.scale);
    state.pointer = Point{cx, cy};
    state.pointerSession = target.session;
}

void GnomeEventPoster::button(int xButton, bool down) {
    state_->awaitSeat();
    std::shared_ptr<RemoteDesktopSession> session;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // A monitor made or removed since the last motion may have taken that session away: the
        // pointer then stays where it is, and the poster's own session presses there.
        const bool current = state_->virtualMonitors->generation() == state_->layoutGeneration;
        session = state_->pointerSession && current ? state_->pointerSession : state_->session;
    }
    switch (xButton) {
        case 1: return session->button(BTN_LEFT, down);
        case 2: return session->button(BTN_MIDDLE, down);
        case 3: return session->button(BTN_RIGHT, down);
        case 8: return session->button(BTN_SIDE, down);
        case 9: return session->button(BTN_EXTRA, down);
        default: break;
    }
    // Wheel buttons: one step per press, as a wheel click.
    if (!down) return;
    if (xButton == 4) session->axisSteps(0, -1);
    if (xButton == 5) session->axisSteps(0, 1);
    if (xButton == 6) session->axisSteps(1, -1);
    if (xButton == 7) session->axisSteps(1, 1);
}

void GnomeEventPoster::key(uint8_t xKeycode, bool down) {
    if (xKeycode < kEvdevOffset) return;
    state_->awaitSeat();
    state_->session->keycode(static_cast<uint32_t>(xKeycode - kEvdevOffset), down);
}

std::optional<uint8_t> GnomeEventPoster::keycode(std::string_view xkbKeyName) {
    if (!state_->keys.keymap) return std::nullopt;
    const std::string name(xkbKeyName);
    const xkb_keycode_t code = xkb_keymap_key_by_name(state_->keys.keymap, name.c_str());
    if (code == XKB_KEYCODE_INVALID || code > 255) return std::nullopt;
    return static_cast<uint8_t>(code);
}

void GnomeEventPoster::typeText(const std::u32string& text) {
    state_->awaitSeat();
    size_t lost = 0;
    for (const char32_t codePoint : text) {
        const xkb_keysym_t keysym = xkb_utf32_to_keysym(static_cast<uint32_t>(codePoint));
        if (keysym == XKB_KEY_NoSymbol) continue;
        if (!state_->canType(codePoint)) {
            ++lost;
            continue;
        }
        state_->session->keysym(keysym, true);
        state_->session->keysym(keysym, false);
    }
    if (lost > 0) {
        Log::notice(kLog, std::to_string(lost) + " of " + std::to_string(text.size()) +
                              " typed characters left out: the desktop's keyboard layout lacks them");
    }
}

size_t GnomeEventPoster::untypableCount(const std::u32string& text) const {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [this](char32_t c) {
        return xkb_utf32_to_keysym(static_cast<uint32_t>(c)) != XKB_KEY_NoSymbol && !state_->canType(c);
    }));
}

std::optional<EventPoster::Point> GnomeEventPoster::pointerPosition() {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->cursor) {
        if (const std::optional<GnomeCursorProbe::Point> seen = state_->cursor->position()) return Point{seen->x, seen->y};
    }
    return state_->pointer;
}

void GnomeEventPoster::useCursorProbe(std::shared_ptr<GnomeCursorProbe> probe) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->cursor = std::move(probe);
}
