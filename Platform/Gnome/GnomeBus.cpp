#include "Platform/Gnome/GnomeBus.h"

#include <gio/gunixfdlist.h>

#include <future>

namespace {

std::string takeError(GError* failure) {
    std::string text = failure ? failure->message : "unknown D-Bus failure";
    if (failure) g_error_free(failure);
    return text;
}

struct Subscription {
    GnomeBus::SignalHandler handler;
};

void deliverSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                   gpointer data) {
    static_cast<Subscription*>(data)->handler(parameters);
}

void freeSubscription(gpointer data) { delete static_cast<Subscription*>(data); }

// Runs `work` on the bus thread's main context and waits for it.
template <typename Work>
auto onContext(GMainContext* context, Work work) -> decltype(work()) {
    using Result = decltype(work());
    std::packaged_task<Result()> task(std::move(work));
    auto result = task.get_future();
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::packaged_task<Result()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        &task, nullptr);
    return result.get();
}

}  // namespace

std::shared_ptr<GnomeBus> GnomeBus::connect(const std::string& address, std::string* error) {
    std::shared_ptr<GnomeBus> bus(new GnomeBus());
    bus->context_ = g_main_context_new();
    // The connection dispatches its signals on the context current while it is made: make it ours.
    g_main_context_push_thread_default(bus->context_);
    GError* failure = nullptr;
    if (address.empty()) {
        gchar* sessionAddress = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
        if (sessionAddress) {
            bus->connection_ = g_dbus_connection_new_for_address_sync(
                sessionAddress,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &failure);
            g_free(sessionAddress);
        }
    } else {
        bus->connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
    }
    g_main_context_pop_thread_default(bus->context_);
    if (!bus->connection_) {
        if (error) *error = takeError(failure);
        return nullptr;
    }
    // A lost bus must not end the process.
    g_dbus_connection_set_exit_on_close(bus->connection_, FALSE);
    bus->loop_ = g_main_loop_new(bus->context_, FALSE);
    bus->thread_ = std::thread([context = bus->context_, loop = bus->loop_] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    return bus;
}

GnomeBus::~GnomeBus() {
    if (connection_) {
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    }
    if (loop_) {
        onContext(context_, [loop = loop_] {
            g_main_loop_quit(loop);
            return 0;
        });
    }
    if (thread_.joinable()) thread_.join();
    if (connection_) g_object_unref(connection_);
    if (loop_) g_main_loop_unref(loop_);
    if (context_) {
        // Let pending callbacks (freed subscriptions) run before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }
}

GVariant* GnomeBus::call(const char* destination, const std::string& path, const char* interface, const char* method,
                         GVariant* parameters, const char* replyType, std::string* error, int timeoutMs) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path.c_str(), interface, method, parameters,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &failure);
    if (!reply && error) *error = std::string(method) + ": " + takeError(failure);
    else if (!reply) takeError(failure);
    return reply;
}

int GnomeBus::callForDescriptor(const char* destination, const std::string& path, const char* interface,
                                const char* method, GVariant* parameters, std::string* error, int timeoutMs) {
    GError* failure = nullptr;
    GUnixFDList* descriptors = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection_, destination, path.c_str(), interface, method, parameters, G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &descriptors, nullptr, &failure);
    if (!reply) {
        const std::string text = takeError(failure);
        if (error) *error = std::string(method) + ": " + text;
        return -1;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (descriptors && index >= 0) fd = g_unix_fd_list_get(descriptors, index, nullptr);  // a duplicate: ours
    if (descriptors) g_object_unref(descriptors);
    if (fd < 0 && error) *error = std::string(method) + ": no descriptor in the reply";
    return fd;
}

void GnomeBus::send(const char* destination, const std::string& path, const char* interface, const char* method,
                    GVariant* parameters) {
    g_dbus_connection_call(connection_, destination, path.c_str(), interface, method, parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

GVariant* GnomeBus::property(const char* destination, const std::string& path, const char* interface,
                             const char* name, std::string* error) {
    GVariant* reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name), "(v)", error);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

unsigned GnomeBus::subscribe(const char* destination, const std::string& path, const char* interface,
                             const char* signal, SignalHandler handler) {
    return onContext(context_, [&] {
        return g_dbus_connection_signal_subscribe(connection_, destination, interface, signal, path.c_str(), nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, deliverSignal,
                                                  new Subscription{std::move(handler)}, freeSubscription);
    });
}

void GnomeBus::unsubscribe(unsigned id) {
    if (id == 0) return;
    // On the bus thread: no handler of this subscription is running once it is done.
    onContext(context_, [&] {
        g_dbus_connection_signal_unsubscribe(connection_, id);
        return 0;
    });
}

bool GnomeBus::closed() const { return g_dbus_connection_is_closed(connection_); }

bool GnomeBus::hasOwner(const char* name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name), "(b)", nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}
