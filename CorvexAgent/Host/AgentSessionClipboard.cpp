// Clipboard sync of a host session: text the local user copies goes to the viewer, text the viewer
// sends lands on the pasteboard. Session state lives on the server queue; every pasteboard access
// runs on the main queue, where the Qt clipboard lives, so a remote write and a watcher tick never
// interleave. Hops between the two hold the session weakly.

#include "CorvexAgent/Common/SessionPasteboard.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexKit/TransferMessages.h"
#include "Platform/Core/Log.h"

#include <atomic>

// The watcher's state: its last seen change count (main queue only). Owned by the session; the
// ticks hold it weakly, so a closed or destroyed session's ticks end by themselves.
struct ClipboardWatcher {
    std::optional<int64_t> lastCount;
    std::atomic<bool> stopped{false};
};

namespace {

constexpr double clipboardPollInterval = 1.0;

void clipboardTick(std::weak_ptr<ClipboardWatcher> weakWatcher, std::shared_ptr<Pasteboard> pasteboard,
                   DispatchQueuePtr mainQueue, DispatchQueuePtr serverQueue, std::weak_ptr<AgentSession> weakSession,
                   std::function<void(AgentSession&, std::string)> send) {
    auto watcher = weakWatcher.lock();
    if (!watcher || watcher->stopped) return;
    const int64_t count = pasteboard->changeCount();
    // The first tick only remembers the count: what was copied before the session is not sent.
    if (watcher->lastCount && *watcher->lastCount != count) {
        auto text = SessionPasteboard::locallyCopiedText(*pasteboard, count);
        if (text && !text->empty() && text->size() <= ClipboardSync::maxBytes) {
            serverQueue->async([weakSession, send, text = std::move(*text)]() mutable {
                if (auto session = weakSession.lock()) send(*session, std::move(text));
            });
        }
    }
    // A text that was too long is not retried: the count has moved on.
    watcher->lastCount = count;
    mainQueue->asyncAfter(clipboardPollInterval, [=] {
        clipboardTick(weakWatcher, pasteboard, mainQueue, serverQueue, weakSession, send);
    });
}

}  // namespace

void AgentSession::startClipboardWatcher() {
    if (!environment_.pasteboard || clipboardTimer_) return;
    clipboardTimer_ = std::make_shared<ClipboardWatcher>();
    std::weak_ptr<ClipboardWatcher> weakWatcher = clipboardTimer_;
    auto pasteboard = environment_.pasteboard;
    auto mainQueue = environment_.mainQueue;
    auto serverQueue = queue_;
    auto weakSelf = weak();
    auto send = [](AgentSession& session, std::string text) {
        if (session.closed_) return;
        ClipboardSync sync;
        sync.text = std::move(text);
        session.sendControl(sync);
    };
    mainQueue->async([=] { clipboardTick(weakWatcher, pasteboard, mainQueue, serverQueue, weakSelf, send); });
}

void AgentSession::applyRemoteClipboard(const std::string& text) {
    if (!environment_.pasteboard || closed_) return;
    if (writingClipboard_) {
        nextClipboardText_ = text;  // only the newest waiting text survives
        return;
    }
    writingClipboard_ = true;
    auto pasteboard = environment_.pasteboard;
    auto queue = queue_;
    auto weakSelf = weak();
    // The write completes even if the session closes meanwhile; only the follow-up checks the session.
    environment_.mainQueue->async([pasteboard, queue, weakSelf, text] {
        const bool written = SessionPasteboard::receive(text, *pasteboard);
        queue->async([weakSelf, written] {
            auto self = weakSelf.lock();
            if (!self || self->closed_) return;
            self->writingClipboard_ = false;
            if (written) {
                self->report("已接收剪贴板");
            } else {
                Log::error("AgentSession", "the pasteboard refused the viewer's clipboard text");
            }
            if (auto next = std::exchange(self->nextClipboardText_, std::nullopt)) self->applyRemoteClipboard(*next);
        });
    });
}

void AgentSession::stopClipboardWatcher() {
    if (clipboardTimer_) clipboardTimer_->stopped = true;
    clipboardTimer_.reset();
    nextClipboardText_.reset();
}
