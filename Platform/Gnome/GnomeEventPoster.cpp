#include "Platform/Gnome/GnomeEventPoster.h"

#include "Platform/Core/Log.h"
#include "Platform/Gnome/MutterDisplayState.h"
#include "Platform/Gnome/RemoteDesktopSession.h"
#include "Platform/Gnome/ScreenCastSession.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kLog = "Input";
constexpr uint8_t kEvdevOffset = 8;  // XKB (and X) keycodes are evdev codes plus 8

// The standard key positions: names to keycodes as every evdev keymap numbers them.
struct KeyPositions {
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    KeyPositions() {
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!context) return;
        xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    ~KeyPositions() {
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }
};

}  // namespace

struct GnomeEventPoster::State {
    std::unique_ptr<RemoteDesktopSession> session;
    std::unique_ptr<ScreenCastSession> screens;
    KeyPositions keys;

    struct MonitorStream {
        std::string path;
        MutterDisplayState::LogicalMonitor area;
    };
    std::mutex lock;
    std::vector<MonitorStream> streams;
    std::optional<Point> pointer;
    std::shared_ptr<GnomeCursorProbe> cursor = GnomeCursorProbe::shared();
};

std::shared_ptr<GnomeEventPoster> GnomeEventPoster::create(const GnomeDesktop& desktop, std::string* error) {
    std::shared_ptr<GnomeBus> bus = GnomeBus::connect(desktop.busAddress, error);
    if (!bus) return nullptr;
    std::shared_ptr<GnomeEventPoster> poster(new GnomeEventPoster());
    poster->state_ = std::make_unique<State>();
    State& state = *poster->state_;
    state.session = RemoteDesktopSession::create(bus, error);
    if (!state.session) return nullptr;
    state.screens = ScreenCastSession::create(bus, state.session->id(), error);
    if (!state.screens) return nullptr;
    const std::optional<MutterDisplayState> displays = MutterDisplayState::read(*bus, error);
    if (!displays) return nullptr;
    for (const auto& logical : displays->logicalMonitors) {
        if (logical.connectors.empty()) continue;
        std::string failure;
        const std::string path =
            state.screens->recordMonitor(logical.connectors.front(), ScreenCastSession::Cursor::hidden, &failure);
        if (path.empty()) {
            Log::error(kLog, "no pointer stream for " + logical.connectors.front() + ": " + failure);
            continue;
        }
        state.streams.push_back(State::MonitorStream{path, logical});
    }
    if (!state.session->start(error)) return nullptr;
    if (!state.keys.keymap) Log::error(kLog, "no standard key positions: keys by name are unavailable");
    return poster;
}

GnomeEventPoster::~GnomeEventPoster() {
    if (!state_) return;
    if (state_->session) state_->session->stop();
}

void GnomeEventPoster::motion(int x, int y) {
    State& state = *state_;
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.streams.empty()) return;
    // The monitor under the point, or the nearest one (the point is then moved onto its edge).
    const State::MonitorStream* target = nullptr;
    long best = 0;
    for (const auto& stream : state.streams) {
        const auto& area = stream.area;
        const long dx = x < area.x ? area.x - x : (x >= area.x + area.width ? x - (area.x + area.width - 1) : 0);
        const long dy = y < area.y ? area.y - y : (y >= area.y + area.height ? y - (area.y + area.height - 1) : 0);
        const long distance = dx * dx + dy * dy;
        if (!target || distance < best) {
            target = &stream;
            best = distance;
        }
    }
    const auto& area = target->area;
    const int cx = std::clamp(x, area.x, area.x + std::max(area.width, 1) - 1);
    const int cy = std::clamp(y, area.y, area.y + std::max(area.height, 1) - 1);
    // Stream pixels: the monitor's own pixels, its logical size times its scale.
    state.session->motionAbsolute(target->path, (cx - area.x) * area.scale, (cy - area.y) * area.scale);
    state.pointer = Point{cx, cy};
}

void GnomeEventPoster::button(int xButton, bool down) {
    State& state = *state_;
    switch (xButton) {
        case 1: return state.session->button(BTN_LEFT, down);
        case 2: return state.session->button(BTN_MIDDLE, down);
        case 3: return state.session->button(BTN_RIGHT, down);
        case 8: return state.session->button(BTN_SIDE, down);
        case 9: return state.session->button(BTN_EXTRA, down);
        default: break;
    }
    // Wheel buttons: one step per press, as a wheel click.
    if (!down) return;
    if (xButton == 4) state.session->axisSteps(0, -1);
    if (xButton == 5) state.session->axisSteps(0, 1);
    if (xButton == 6) state.session->axisSteps(1, -1);
    if (xButton == 7) state.session->axisSteps(1, 1);
}

void GnomeEventPoster::key(uint8_t xKeycode, bool down) {
    if (xKeycode < kEvdevOffset) return;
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
    for (const char32_t codePoint : text) {
        const xkb_keysym_t keysym = xkb_utf32_to_keysym(static_cast<uint32_t>(codePoint));
        if (keysym == XKB_KEY_NoSymbol) continue;
        state_->session->keysym(keysym, true);
        state_->session->keysym(keysym, false);
    }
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
