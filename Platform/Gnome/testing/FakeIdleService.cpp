#include "Platform/Gnome/testing/FakeIdleService.h"

#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace FakeIdleServices {

PrivateBus::~PrivateBus() {
    stop();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

bool PrivateBus::start(std::string* error) {
    if (folder_.empty()) {
        char folder[] = "/tmp/orvane-bus-XXXXXX";
        if (!::mkdtemp(folder)) {
            *error = "no temporary folder";
            return false;
        }
        folder_ = folder;
    }
    std::filesystem::remove(folder_ + "/bus");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        *error = "no pipe";
        return false;
    }
    const std::string listen = "--address=unix:path=" + folder_ + "/bus";
    std::vector<std::string> argv{"dbus-daemon", "--session", "--nofork", "--nopidfile", listen, "--print-address=1"};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        pid_ = -1;
        *error = "dbus-daemon could not be started";
        return false;
    }
    // The daemon prints its address once it listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out[0], POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, size_t(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) {
        *error = "dbus-daemon did not print its address";
        stop();
        return false;
    }
    // The socket's path alone (no server GUID), so that a daemon started again here is reached by it.
    address_ = "unix:path=" + folder_ + "/bus";
    return true;
}

void PrivateBus::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

namespace {

const char* const kSessionManagerXml =
    "<node><interface name='org.gnome.SessionManager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='Uninhibit'><arg type='u' direction='in'/></method>"
    "</interface></node>";
const char* const kScreenSaverXml =
    "<node><interface name='org.freedesktop.ScreenSaver'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
    "</interface></node>";
const char* const kScreenShieldXml = "<node><interface name='org.gnome.ScreenSaver'><method name='Lock'/></interface></node>";

struct ServiceName {
    const char* name;
    const char* path;
    const char* xml;
};

ServiceName serviceName(Service::Kind kind) {
    switch (kind) {
    case Service::Kind::sessionManager: return {"org.gnome.SessionManager", "/org/gnome/SessionManager", kSessionManagerXml};
    case Service::Kind::screenSaver: return {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", kScreenSaverXml};
    case Service::Kind::screenShield: return {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", kScreenShieldXml};
    }
    return {};
}

}  // namespace

struct Service::State {
    Kind kind = Kind::sessionManager;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    unsigned registration = 0;
    std::thread thread;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Call> calls;
    unsigned nextCookie = 4100;

    void handle(const gchar* sender, const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        Call call;
        call.method = method;
        call.sender = sender ? sender : "";
        std::unique_lock<std::mutex> guard(lock);
        GVariant* reply = nullptr;
        if (call.method == "Inhibit") {
            const gchar* application = nullptr;
            const gchar* reason = nullptr;
            if (kind == Kind::sessionManager) {
                g_variant_get(parameters, "(&su&su)", &application, &call.toplevel, &reason, &call.flags);
            } else {
                g_variant_get(parameters, "(&s&s)", &application, &reason);
            }
            call.application = application;
            call.reason = reason;
            call.cookie = nextCookie++;
            reply = g_variant_new("(u)", call.cookie);
        } else if (call.method != "Lock") {
            g_variant_get(parameters, "(u)", &call.cookie);
        }
        // Answered before it is told: a test that saw the call finds the answer on its way.
        g_dbus_method_invocation_return_value(invocation, reply);
        calls.push_back(call);
        guard.unlock();
        changed.notify_all();
    }
};

namespace {

void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<Service::State*>(data)->handle(sender, method, parameters, invocation);
}

const GDBusInterfaceVTable kVTable{onMethodCall, nullptr, nullptr, {}};

}  // namespace

std::unique_ptr<Service> Service::start(const std::string& address, Kind kind, std::string* error) {
    auto state = std::make_unique<State>();
    state->kind = kind;
    state->context = g_main_context_new();
    g_main_context_push_thread_default(state->context);
    GError* failure = nullptr;
    state->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (state->connection) {
        g_dbus_connection_set_exit_on_close(state->connection, FALSE);
        state->node = g_dbus_node_info_new_for_xml(serviceName(kind).xml, nullptr);
        state->registration = g_dbus_connection_register_object(state->connection, serviceName(kind).path,
                                                                state->node->interfaces[0], &kVTable, state.get(),
                                                                nullptr, &failure);
    }
    g_main_context_pop_thread_default(state->context);
    state->loop = g_main_loop_new(state->context, FALSE);
    state->thread = std::thread([context = state->context, loop = state->loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    std::unique_ptr<Service> service(new Service(std::move(state)));
    State& s = *service->state_;
    if (!s.connection || !s.registration) {
        *error = failure ? failure->message : "the fake service could not be set up";
        if (failure) g_error_free(failure);
        return nullptr;
    }
    const char* name = serviceName(kind).name;
    GVariant* reply = g_dbus_connection_call_sync(s.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    if (result != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        *error = std::string("the name ") + name + " could not be owned" + (failure ? std::string(": ") + failure->message : "");
        if (failure) g_error_free(failure);
        return nullptr;
    }
    return service;
}

Service::Service(std::unique_ptr<State> state) : state_(std::move(state)) {}

Service::~Service() {
    // Answers already given reach their callers before the service leaves the bus.
    if (state_->connection) {
        g_dbus_connection_flush_sync(state_->connection, nullptr, nullptr);
        g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
    }
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    state_->thread.join();
    if (state_->registration) g_dbus_connection_unregister_object(state_->connection, state_->registration);
    if (state_->connection) g_object_unref(state_->connection);
    if (state_->node) g_dbus_node_info_unref(state_->node);
    while (g_main_context_iteration(state_->context, FALSE)) {
    }
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

std::vector<Call> Service::calls() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->calls;
}

std::vector<Call> Service::awaitCalls(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return state_->calls.size() >= count; });
    return state_->calls;
}

}  // namespace FakeIdleServices
