#include "Platform/Gnome/RemoteDesktopSession.h"

namespace {

GVariant* mimeTypeOptions(const std::vector<std::string>& mimeTypes) {
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
    for (const auto& type : mimeTypes) g_variant_builder_add(&types, "s", type.c_str());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&types));
    return g_variant_builder_end(&options);
}

}  // namespace

std::unique_ptr<RemoteDesktopSession> RemoteDesktopSession::create(std::shared_ptr<GnomeBus> bus, std::string* error) {
    GVariant* reply = bus->call(kService, "/org/gnome/Mutter/RemoteDesktop", kService, "CreateSession", nullptr, "(o)", error);
    if (!reply) return nullptr;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::unique_ptr<RemoteDesktopSession> session(new RemoteDesktopSession(bus, path));
    g_variant_unref(reply);
    GVariant* id = bus->property(kService, session->path_, kSessionInterface, "SessionId", error);
    if (!id) return nullptr;
    session->id_ = g_variant_get_string(id, nullptr);
    g_variant_unref(id);
    RemoteDesktopSession* self = session.get();
    session->closedSubscription_ = bus->subscribe(kService, session->path_, kSessionInterface, "Closed", [self](GVariant*) {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->closed_ = true;
            handler = std::move(self->onClosed_);
        }
        if (handler) handler();
    });
    return session;
}

RemoteDesktopSession::~RemoteDesktopSession() {
    stop();
    bus_->unsubscribe(closedSubscription_);
}

bool RemoteDesktopSession::start(std::string* error) {
    GVariant* reply = bus_->call(kService, path_, kSessionInterface, "Start", nullptr, nullptr, error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

void RemoteDesktopSession::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return;
        stopped_ = true;
        onClosed_ = nullptr;
        if (closed_) return;
    }
    GVariant* reply = bus_->call(kService, path_, kSessionInterface, "Stop", nullptr, nullptr, nullptr, 2000);
    if (reply) g_variant_unref(reply);
}

void RemoteDesktopSession::onClosed(std::function<void()> handler) {
    bool already = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        already = closed_;
        if (!already) onClosed_ = std::move(handler);
    }
    if (already && handler) handler();
}

void RemoteDesktopSession::notify(const char* method, GVariant* parameters) {
    bus_->send(kService, path_, kSessionInterface, method, parameters);
}

void RemoteDesktopSession::keycode(uint32_t evdevCode, bool down) {
    notify("NotifyKeyboardKeycode", g_variant_new("(ub)", evdevCode, down));
}

void RemoteDesktopSession::keysym(uint32_t keysym, bool down) {
    notify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, down));
}

void RemoteDesktopSession::button(int32_t evdevButton, bool down) {
    notify("NotifyPointerButton", g_variant_new("(ib)", evdevButton, down));
}

void RemoteDesktopSession::axisSteps(uint32_t axis, int32_t steps) {
    notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

void RemoteDesktopSession::motionAbsolute(const std::string& streamPath, double x, double y) {
    notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", streamPath.c_str(), x, y));
}

void RemoteDesktopSession::motionRelative(double dx, double dy) {
    notify("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}

bool RemoteDesktopSession::enableClipboard(std::string* error) {
    GVariant* reply = bus_->call(kService, path_, kSessionInterface, "EnableClipboard",
                                 g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                 nullptr, error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

bool RemoteDesktopSession::setSelection(const std::vector<std::string>& mimeTypes, std::string* error) {
    GVariant* reply = bus_->call(kService, path_, kSessionInterface, "SetSelection",
                                 g_variant_new("(@a{sv})", mimeTypeOptions(mimeTypes)), nullptr, error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

int RemoteDesktopSession::selectionRead(const std::string& mimeType, std::string* error) {
    return bus_->callForDescriptor(kService, path_, kSessionInterface, "SelectionRead",
                                   g_variant_new("(s)", mimeType.c_str()), error);
}

int RemoteDesktopSession::selectionWrite(uint32_t serial, std::string* error) {
    return bus_->callForDescriptor(kService, path_, kSessionInterface, "SelectionWrite", g_variant_new("(u)", serial),
                                   error);
}

void RemoteDesktopSession::selectionWriteDone(uint32_t serial, bool success) {
    notify("SelectionWriteDone", g_variant_new("(ub)", serial, success));
}
