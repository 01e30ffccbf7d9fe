#include "Platform/Gnome/GnomeIdleInhibitor.h"

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Gnome/GnomeBus.h"

#include <optional>

namespace {

constexpr const char* kCategory = "IdleHoldOff";
constexpr int kTimeoutMs = 2000;  // a desktop service that does not answer by then is treated as absent

constexpr uint32_t kInhibitIdle = 8;  // the session manager's flag: do not mark the session idle

// Where a hold was taken: the service, its object and interface, and its method names.
struct HoldService {
    const char* name;
    const char* path;
    const char* interface;
    const char* uninhibit;
};

constexpr HoldService kSessionManager{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                      "org.gnome.SessionManager", "Uninhibit"};
constexpr HoldService kScreenSaver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                   "org.freedesktop.ScreenSaver", "UnInhibit"};

}  // namespace

struct GnomeIdleInhibitor::State {
    GnomeDesktop desktop;
    std::string applicationID;
    DispatchQueuePtr queue = DispatchQueue::create("orvane.idle-hold-off");
    std::shared_ptr<GnomeBus> bus;  // on the queue; made again once it has closed

    // One hold: the connection it lives on (it ends with it) and the service's cookie. On the queue.
    struct Hold {
        std::shared_ptr<GnomeBus> bus;
        const HoldService* service = nullptr;
        uint32_t cookie = 0;
    };

    std::shared_ptr<GnomeBus> connected() {
        if (bus && !bus->closed()) return bus;
        std::string error;
        bus = GnomeBus::connect(desktop.busAddress, &error);
        if (!bus) Log::error(kCategory, "the desktop's bus cannot be reached, so it may go idle while streamed: " + error);
        return bus;
    }

    static std::optional<uint32_t> cookieOf(GVariant* reply) {
        if (!reply) return std::nullopt;
        guint32 cookie = 0;
        g_variant_get(reply, "(u)", &cookie);
        g_variant_unref(reply);
        return cookie;
    }

    void inhibit(Hold& hold, const std::string& reason) {
        const std::shared_ptr<GnomeBus> connection = connected();
        if (!connection) return;
        std::string failure;
        std::optional<uint32_t> cookie;
        const HoldService* service = nullptr;
        if (connection->hasOwner(kSessionManager.name)) {
            service = &kSessionManager;
            cookie = cookieOf(connection->call(
                service->name, service->path, service->interface, "Inhibit",
                g_variant_new("(susu)", applicationID.c_str(), 0u, reason.c_str(), kInhibitIdle), "(u)", &failure,
                kTimeoutMs));
        }
        if (!cookie && connection->hasOwner(kScreenSaver.name)) {
            if (service) Log::notice(kCategory, "the session manager refused to hold the idle off (" + failure +
                                                    "); asking the screen saver");
            service = &kScreenSaver;
            cookie = cookieOf(connection->call(service->name, service->path, service->interface, "Inhibit",
                                               g_variant_new("(ss)", applicationID.c_str(), reason.c_str()), "(u)",
                                               &failure, kTimeoutMs));
        }
        if (!service) {
            Log::notice(kCategory, "neither a session manager nor a screen saver is on the desktop's bus: nothing "
                                   "holds the desktop's idle off while it is streamed");
            return;
        }
        if (!cookie) {
            Log::error(kCategory, "the desktop's idle could not be held off: " + failure);
            return;
        }
        hold.bus = connection;
        hold.service = service;
        hold.cookie = *cookie;
        Log::info(kCategory, std::string("the desktop's idle is held off through ") + service->name);
    }

    static void release(Hold& hold) {
        if (!hold.bus) return;  // never taken
        const std::shared_ptr<GnomeBus> connection = std::move(hold.bus);
        // The service dropped the hold with the connection it was taken on. The connection may
        // learn that it closed only from the release itself.
        auto wentAway = [] {
            Log::notice(kCategory, "the desktop's bus went away while the idle was held off; nothing left to release");
        };
        if (connection->closed()) return wentAway();
        std::string failure;
        GVariant* reply = connection->call(hold.service->name, hold.service->path, hold.service->interface,
                                           hold.service->uninhibit, g_variant_new("(u)", hold.cookie), nullptr,
                                           &failure, kTimeoutMs);
        if (!reply) {
            if (connection->closed()) return wentAway();
            Log::error(kCategory, "the desktop's idle hold could not be released: " + failure);
            return;
        }
        g_variant_unref(reply);
        Log::info(kCategory, "the desktop's idle is no longer held off");
    }
};

GnomeIdleInhibitor::GnomeIdleInhibitor(GnomeDesktop desktop, std::string applicationID)
    : state_(std::make_shared<State>()) {
    state_->desktop = std::move(desktop);
    state_->applicationID = std::move(applicationID);
}

// Requests still queued keep the state (and the connection their holds live on) until they ran.
GnomeIdleInhibitor::~GnomeIdleInhibitor() = default;

std::shared_ptr<void> GnomeIdleInhibitor::holdOff(const std::string& reason) {
    auto hold = std::make_shared<State::Hold>();
    state_->queue->async([state = state_, hold, reason] { state->inhibit(*hold, reason); });
    // The release is queued behind the request, so a token dropped before the answer still ends its hold.
    return std::shared_ptr<void>(hold.get(), [state = state_, hold](void*) {
        state->queue->async([hold] { State::release(*hold); });
    });
}

void GnomeIdleInhibitor::settle() {
    state_->queue->sync([] {});
}
