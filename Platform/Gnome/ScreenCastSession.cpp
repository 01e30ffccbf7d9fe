#include "Platform/Gnome/ScreenCastSession.h"

#include <chrono>

namespace {

constexpr const char* kService = "org.gnome.Mutter.ScreenCast";
constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";

GVariant* streamProperties(ScreenCastSession::Cursor cursor) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "cursor-mode", g_variant_new_uint32(static_cast<uint32_t>(cursor)));
    return g_variant_builder_end(&builder);
}

}  // namespace

ScreenCastSession::ScreenCastSession(std::shared_ptr<GnomeBus> bus, std::string path)
    : bus_(std::move(bus)), path_(std::move(path)) {}

std::unique_ptr<ScreenCastSession> ScreenCastSession::create(std::shared_ptr<GnomeBus> bus,
                                                             const std::string& remoteDesktopSessionId,
                                                             std::string* error) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (!remoteDesktopSessionId.empty()) {
        g_variant_builder_add(&builder, "{sv}", "remote-desktop-session-id",
                              g_variant_new_string(remoteDesktopSessionId.c_str()));
    }
    GVariant* reply = bus->call(kService, "/org/gnome/Mutter/ScreenCast", kService, "CreateSession",
                                g_variant_new("(a{sv})", &builder), "(o)", error);
    if (!reply) return nullptr;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::unique_ptr<ScreenCastSession> session(new ScreenCastSession(bus, path));
    g_variant_unref(reply);
    ScreenCastSession* self = session.get();
    session->closedSubscription_ = bus->subscribe(kService, session->path_, kSessionInterface, "Closed", [self](GVariant*) {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->closed_ = true;
            handler = std::move(self->onClosed_);
        }
        self->nodeArrived_.notify_all();
        if (handler) handler();
    });
    return session;
}

ScreenCastSession::~ScreenCastSession() {
    stop();
    for (unsigned id : streamSubscriptions_) bus_->unsubscribe(id);
    bus_->unsubscribe(closedSubscription_);
}

std::string ScreenCastSession::record(const char* method, GVariant* parameters, std::string* error) {
    GVariant* reply = bus_->call(kService, path_, kSessionInterface, method, parameters, "(o)", error);
    if (!reply) return {};
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string stream = path;
    g_variant_unref(reply);
    streamSubscriptions_.push_back(
        bus_->subscribe(kService, stream, kStreamInterface, "PipeWireStreamAdded", [this, stream](GVariant* parameters) {
            uint32_t node = 0;
            g_variant_get(parameters, "(u)", &node);
            {
                std::lock_guard<std::mutex> guard(lock_);
                nodes_[stream] = node;
            }
            nodeArrived_.notify_all();
        }));
    return stream;
}

std::string ScreenCastSession::recordArea(int x, int y, int width, int height, Cursor cursor, std::string* error) {
    return record("RecordArea", g_variant_new("(iiii@a{sv})", x, y, width, height, streamProperties(cursor)), error);
}

std::string ScreenCastSession::recordMonitor(const std::string& connector, Cursor cursor, std::string* error) {
    return record("RecordMonitor", g_variant_new("(s@a{sv})", connector.c_str(), streamProperties(cursor)), error);
}

std::string ScreenCastSession::recordVirtual(Cursor cursor, std::string* error) {
    return record("RecordVirtual", g_variant_new("(@a{sv})", streamProperties(cursor)), error);
}

bool ScreenCastSession::start(std::string* error) {
    GVariant* reply = bus_->call(kService, path_, kSessionInterface, "Start", nullptr, nullptr, error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

std::optional<uint32_t> ScreenCastSession::node(const std::string& streamPath, int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    nodeArrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                          [&] { return closed_ || nodes_.count(streamPath) > 0; });
    const auto found = nodes_.find(streamPath);
    if (found == nodes_.end()) return std::nullopt;
    return found->second;
}

bool ScreenCastSession::streamGeometry(const std::string& streamPath, int* x, int* y, int* width, int* height) {
    GVariant* parameters = bus_->property(kService, streamPath, kStreamInterface, "Parameters", nullptr);
    if (!parameters) return false;
    bool found = g_variant_lookup(parameters, "position", "(ii)", x, y) &&
                 g_variant_lookup(parameters, "size", "(ii)", width, height);
    g_variant_unref(parameters);
    return found;
}

void ScreenCastSession::onClosed(std::function<void()> handler) {
    bool already = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        already = closed_;
        if (!already) onClosed_ = std::move(handler);
    }
    if (already && handler) handler();
}

void ScreenCastSession::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return;
        stopped_ = true;
        onClosed_ = nullptr;
    }
    GVariant* reply = bus_->call(kService, path_, kSessionInterface, "Stop", nullptr, nullptr, nullptr, 2000);
    if (reply) g_variant_unref(reply);
}
