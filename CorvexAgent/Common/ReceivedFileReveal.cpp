#include "CorvexAgent/Common/ReceivedFileReveal.h"

#include "Platform/Core/Log.h"

#include <optional>
#include <utility>

struct ReceivedFileReveal::State {
    DispatchQueuePtr queue;
    Reveal reveal;
    std::optional<double> lastShown;
    std::vector<std::string> waiting;
    bool scheduled = false;
    bool toldNotShown = false;

    static void showWaiting(const std::shared_ptr<State>& state) {
        State& s = *state;
        s.scheduled = false;
        if (s.waiting.empty()) return;
        s.lastShown = s.queue->now();
        const std::vector<std::string> paths = std::move(s.waiting);
        s.waiting.clear();
        if (!s.reveal) return;
        s.reveal(paths, [state] {
            if (std::exchange(state->toldNotShown, true)) return;
            Log::notice("ReceivedFileReveal", "no file manager showed the received files; they are in their folder all the same");
        });
    }
};

ReceivedFileReveal::ReceivedFileReveal(DispatchQueuePtr queue, Reveal reveal)
    : state_(std::make_shared<State>()) {
    state_->queue = std::move(queue);
    state_->reveal = std::move(reveal);
}

void ReceivedFileReveal::add(const std::string& path) {
    State& s = *state_;
    s.waiting.push_back(path);
    if (s.scheduled) return;
    const double since = s.lastShown ? s.queue->now() - *s.lastShown : interval;
    if (since >= interval) return State::showWaiting(state_);
    s.scheduled = true;
    s.queue->asyncAfter(interval - since, [state = state_] { State::showWaiting(state); });
}
