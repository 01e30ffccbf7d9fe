#pragma once
// A D-Bus connection to a GNOME desktop's session bus (GIO). Method calls are synchronous with a
// deadline and may be made from any thread; signal handlers run on the bus's own thread, which runs a
// private GLib main context for as long as the connection lives. Only Platform/Gnome uses it.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

class GnomeBus {
public:
    // Connects to `address` (empty: the session bus). None with *error on failure.
    static std::shared_ptr<GnomeBus> connect(const std::string& address, std::string* error);
    ~GnomeBus();
    GnomeBus(const GnomeBus&) = delete;
    GnomeBus& operator=(const GnomeBus&) = delete;

    // Calls `method`; `parameters` is consumed (a floating reference is fine). The reply (owned by the
    // caller; unref with g_variant_unref) or null with *error.
    GVariant* call(const char* destination, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType, std::string* error, int timeoutMs = 5000);
    // Calls a method whose reply is one file descriptor ("(h)"); the descriptor (owned by the caller) or
    // -1 with *error.
    int callForDescriptor(const char* destination, const std::string& path, const char* interface, const char* method,
                          GVariant* parameters, std::string* error, int timeoutMs = 5000);
    // Sends a call without waiting for (or wanting) its reply; calls on one bus arrive in the order sent.
    void send(const char* destination, const std::string& path, const char* interface, const char* method,
              GVariant* parameters);
    // A property's value (owned by the caller) or null with *error.
    GVariant* property(const char* destination, const std::string& path, const char* interface, const char* name,
                       std::string* error);

    using SignalHandler = std::function<void(GVariant* parameters)>;
    // Runs `handler` on the bus thread for each `signal` from `path`. The id for unsubscribe().
    unsigned subscribe(const char* destination, const std::string& path, const char* interface, const char* signal,
                       SignalHandler handler);
    // After it returns the handler is not running and never runs again.
    void unsubscribe(unsigned id);

    // True once the connection has closed (the bus went away); no call succeeds after that.
    bool closed() const;

    // True when the name has an owner on the bus.
    bool hasOwner(const char* name);

private:
    GnomeBus() = default;

    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};
