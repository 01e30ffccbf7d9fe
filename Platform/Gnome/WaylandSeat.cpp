#include "Platform/Gnome/WaylandSeat.h"

#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>

namespace {

constexpr uint32_t kWanted = WL_SEAT_CAPABILITY_KEYBOARD | WL_SEAT_CAPABILITY_POINTER;

struct Watch {
    wl_seat* seat = nullptr;
    uint32_t capabilities = 0;
};

void seatCapabilities(void* data, wl_seat*, uint32_t capabilities) { static_cast<Watch*>(data)->capabilities = capabilities; }
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener{seatCapabilities, seatName};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* watch = static_cast<Watch*>(data);
    if (watch->seat || std::strcmp(interface, wl_seat_interface.name) != 0) return;
    watch->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
    wl_seat_add_listener(watch->seat, &kSeatListener, watch);
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{global, globalRemove};

// Reads and handles the compositor's events until `done`, or false when the deadline passed or the
// connection failed.
template <typename Done>
bool dispatchUntil(wl_display* display, std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) return false;
        }
        if (done()) {
            wl_display_cancel_read(display);
            return true;
        }
        wl_display_flush(display);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            wl_display_cancel_read(display);
            return false;
        }
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            wl_display_cancel_read(display);
            continue;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
    }
    return true;
}

}  // namespace

namespace WaylandSeat {

bool awaitKeyboardAndPointer(const std::string& socketPath, int timeoutMs, std::string* error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    wl_display* display = wl_display_connect(socketPath.c_str());
    if (!display) {
        if (error) *error = "the compositor's Wayland socket " + socketPath + " cannot be reached";
        return false;
    }
    Watch watch;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &watch);
    bool ready = dispatchUntil(display, deadline, [&] { return (watch.capabilities & kWanted) == kWanted; });
    if (ready) {
        // The clients were told together with us; a round trip makes sure the compositor has sent
        // them the announcement. When each takes the keyboard and pointer it offers is up to the
        // client; the caller gives them what time it sees fit.
        wl_callback* sync = wl_display_sync(display);
        bool synced = false;
        static const wl_callback_listener kDone{[](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
        wl_callback_add_listener(sync, &kDone, &synced);
        dispatchUntil(display, deadline, [&] { return synced; });
        wl_callback_destroy(sync);
    } else if (error) {
        *error = "the compositor's seat offered no keyboard and pointer in time";
    }
    if (watch.seat) wl_seat_destroy(watch.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return ready;
}

}  // namespace WaylandSeat
