#include "CorvexAgent/Diagnostics/ZoneChangeWatcher.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace {

// What the watching thread uses; it keeps its own reference, so a watcher released from inside its
// handler can let the thread finish on its own.
struct WatchState {
    std::function<void()> handler;
    std::vector<std::string> names;
    int inotifyFD = -1;
    int stopFD = -1;

    ~WatchState() {
        if (inotifyFD >= 0) ::close(inotifyFD);
        if (stopFD >= 0) ::close(stopFD);
    }

    void run() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{inotifyFD, POLLIN, 0}, {stopFD, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const ssize_t n = ::read(inotifyFD, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return;
            }
            bool relevant = false;
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0) {
                    const std::string name(event->name);
                    relevant = relevant || std::find(names.begin(), names.end(), name) != names.end();
                }
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
            // One call per batch: a zone switch is several file operations in a row.
            if (relevant) handler();
        }
    }
};

}  // namespace

struct ZoneChangeWatcher::Impl {
    std::shared_ptr<WatchState> state;
    std::thread thread;

    ~Impl() {
        if (!thread.joinable()) return;
        const uint64_t one = 1;
        (void)!::write(state->stopFD, &one, sizeof one);
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
};

ZoneChangeWatcher::ZoneChangeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZoneChangeWatcher::~ZoneChangeWatcher() = default;

std::unique_ptr<ZoneChangeWatcher> ZoneChangeWatcher::start(std::function<void()> handler, std::string folder,
                                                            std::vector<std::string> names) {
    auto state = std::make_shared<WatchState>();
    state->handler = std::move(handler);
    state->names = std::move(names);
    state->inotifyFD = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state->stopFD = ::eventfd(0, EFD_CLOEXEC);
    if (state->inotifyFD < 0 || state->stopFD < 0) return nullptr;
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB;
    if (::inotify_add_watch(state->inotifyFD, folder.c_str(), mask | IN_ONLYDIR) < 0) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->state = state;
    impl->thread = std::thread([state] { state->run(); });
    return std::unique_ptr<ZoneChangeWatcher>(new ZoneChangeWatcher(std::move(impl)));
}
