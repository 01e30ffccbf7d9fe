#include "Platform/Gnome/GnomePasteboard.h"

#include "Platform/Core/Log.h"
#include "Platform/Gnome/RemoteDesktopSession.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <thread>

namespace {

constexpr const char* kLog = "Clipboard";
constexpr const char* kUtf8Text = "text/plain;charset=utf-8";
constexpr int kReadTimeoutMs = 2000;
constexpr size_t kReadLimit = 64u << 20;  // a clipboard larger than this is not read

bool isTextType(const std::string& type) {
    return type == kUtf8Text || type == "text/plain" || type == "UTF8_STRING" || type == "STRING" || type == "TEXT";
}

// Reads the whole descriptor (closing it), waiting at most `timeoutMs` for each piece. None on a
// failure, a timeout or more than the limit.
std::optional<std::string> readAll(int fd, int timeoutMs) {
    std::string out;
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::optional<std::string> result;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) {
            result = std::move(out);
            break;
        }
        out.append(buffer, static_cast<size_t>(got));
        if (out.size() > kReadLimit) break;
    }
    ::close(fd);
    return result;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

struct GnomePasteboard::State : std::enable_shared_from_this<GnomePasteboard::State> {
    DispatchQueuePtr queue;
    std::unique_ptr<RemoteDesktopSession> session;
    unsigned ownerSubscription = 0;
    unsigned transferSubscription = 0;

    // Touched on the queue only.
    int64_t changeCount = 0;
    std::vector<std::string> offered;  // the types on the clipboard now
    bool ours = false;
    std::function<void()> handler;

    // What we offer, read by transfers on their own threads.
    std::mutex lock;
    PasteboardItem item;

    void ownerChanged(std::vector<std::string> types, bool sessionIsOwner) {
        // Our own write was counted when it was made.
        if (sessionIsOwner && ours) return;
        ours = sessionIsOwner;
        offered = std::move(types);
        ++changeCount;
        if (handler) {
            auto current = handler;  // the handler may replace itself
            current();
        }
    }

    std::optional<std::string> bytesFor(const std::string& type) {
        std::lock_guard<std::mutex> guard(lock);
        if (isTextType(type)) return item.text;
        const auto found = item.data.find(type);
        if (found == item.data.end()) return std::nullopt;
        return std::string(found->second.begin(), found->second.end());
    }

    // The bus thread: a program pastes what we offer.
    void transfer(const std::string& type, uint32_t serial) {
        const std::optional<std::string> bytes = bytesFor(type);
        std::string error;
        const int fd = bytes ? session->selectionWrite(serial, &error) : -1;
        if (fd < 0) {
            if (bytes) Log::error(kLog, "paste of " + type + ": " + error);
            session->selectionWriteDone(serial, false);
            return;
        }
        std::thread([self = shared_from_this(), fd, serial, data = *bytes] {
            const bool written = writeAll(fd, data);
            ::close(fd);
            self->session->selectionWriteDone(serial, written);
        }).detach();
    }
};

std::shared_ptr<GnomePasteboard> GnomePasteboard::create(const GnomeDesktop& desktop, DispatchQueuePtr queue,
                                                         std::string* error) {
    std::shared_ptr<GnomeBus> bus = GnomeBus::connect(desktop.busAddress, error);
    if (!bus) return nullptr;
    std::shared_ptr<GnomePasteboard> pasteboard(new GnomePasteboard());
    auto state = std::make_shared<State>();
    pasteboard->state_ = state;
    state->queue = std::move(queue);
    state->session = RemoteDesktopSession::create(bus, error);
    if (!state->session) return nullptr;
    std::weak_ptr<State> weak = state;
    state->ownerSubscription = bus->subscribe(
        RemoteDesktopSession::kService, state->session->path(), RemoteDesktopSession::kSessionInterface,
        "SelectionOwnerChanged", [weak](GVariant* parameters) {
            GVariant* options = nullptr;
            g_variant_get(parameters, "(@a{sv})", &options);
            std::vector<std::string> types;
            GVariant* list = g_variant_lookup_value(options, "mime-types", G_VARIANT_TYPE("(as)"));
            if (list) {
                GVariant* inner = g_variant_get_child_value(list, 0);
                g_variant_unref(list);
                list = inner;
            } else {
                list = g_variant_lookup_value(options, "mime-types", G_VARIANT_TYPE("as"));
            }
            if (list) {
                GVariantIter iter;
                g_variant_iter_init(&iter, list);
                const gchar* type = nullptr;
                while (g_variant_iter_next(&iter, "&s", &type)) types.emplace_back(type);
                g_variant_unref(list);
            }
            gboolean sessionIsOwner = FALSE;
            g_variant_lookup(options, "session-is-owner", "b", &sessionIsOwner);
            g_variant_unref(options);
            auto current = weak.lock();
            if (!current) return;
            current->queue->async([weak, types = std::move(types), owner = bool(sessionIsOwner)]() mutable {
                if (auto alive = weak.lock()) alive->ownerChanged(std::move(types), owner);
            });
        });
    state->transferSubscription = bus->subscribe(
        RemoteDesktopSession::kService, state->session->path(), RemoteDesktopSession::kSessionInterface,
        "SelectionTransfer", [weak](GVariant* parameters) {
            const gchar* type = nullptr;
            guint32 serial = 0;
            g_variant_get(parameters, "(&su)", &type, &serial);
            if (auto current = weak.lock()) current->transfer(type, serial);
        });
    if (!state->session->start(error) || !state->session->enableClipboard(error)) return nullptr;
    return pasteboard;
}

GnomePasteboard::~GnomePasteboard() {
    if (!state_ || !state_->session) return;
    const std::shared_ptr<GnomeBus>& bus = state_->session->bus();
    bus->unsubscribe(state_->ownerSubscription);
    bus->unsubscribe(state_->transferSubscription);
    state_->session->stop();
}

int64_t GnomePasteboard::changeCount() const { return state_->changeCount; }

void GnomePasteboard::setChangeHandler(std::function<void()> handler) { state_->handler = std::move(handler); }

std::vector<std::string> GnomePasteboard::types() const {
    std::vector<std::string> out;
    bool text = false;
    if (state_->ours) {
        std::lock_guard<std::mutex> guard(state_->lock);
        text = state_->item.text.has_value();
        for (const auto& [type, bytes] : state_->item.data) out.push_back(type);
    } else {
        for (const auto& type : state_->offered) {
            if (isTextType(type)) text = true;
            else out.push_back(type);
        }
    }
    if (text) out.insert(out.begin(), std::string(plainTextType));
    return out;
}

std::optional<std::string> GnomePasteboard::string() const {
    if (state_->ours) {
        std::lock_guard<std::mutex> guard(state_->lock);
        return state_->item.text;
    }
    const auto& offered = state_->offered;
    std::string type;
    for (const char* preferred : {kUtf8Text, "UTF8_STRING", "text/plain"}) {
        if (std::find(offered.begin(), offered.end(), preferred) != offered.end()) {
            type = preferred;
            break;
        }
    }
    if (type.empty()) return std::nullopt;
    std::string error;
    const int fd = state_->session->selectionRead(type, &error);
    if (fd < 0) {
        Log::error(kLog, "reading the clipboard: " + error);
        return std::nullopt;
    }
    std::optional<std::string> text = readAll(fd, kReadTimeoutMs);
    if (text && !isUTF8(*text)) return std::nullopt;
    return text;
}

bool GnomePasteboard::write(const PasteboardItem& item) {
    if (item.text && !isUTF8(*item.text)) return false;
    std::vector<std::string> types;
    if (item.text) types = {kUtf8Text, "text/plain", "UTF8_STRING"};
    for (const auto& [type, bytes] : item.data) {
        if (type.empty()) return false;
        types.push_back(type);
    }
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->item = item;
    }
    std::string error;
    if (!state_->session->setSelection(types, &error)) {
        Log::error(kLog, "offering the clipboard: " + error);
        return false;
    }
    state_->ours = true;
    state_->offered = types;
    ++state_->changeCount;
    if (state_->handler) {
        auto current = state_->handler;
        current();
    }
    return true;
}
