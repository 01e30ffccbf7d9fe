#include "CorvexAgent/Common/ReceivedFileReveal.h"

#include <optional>

struct ReceivedFileReveal::State {
    DispatchQueuePtr queue;
    Reveal reveal;
    std::optional<double> lastShown;
    std::vector<std::string> waiting;
    bool scheduled = false;

    void showWaiting() {
        scheduled = false;
        if (waiting.empty()) return;
        lastShown = queue->now();
        const std::vector<std::string> paths = std::move(waiting);
        waiting.clear();
        if (reveal) reveal(paths);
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
    if (since >= interval) return s.showWaiting();
    s.scheduled = true;
    s.queue->asyncAfter(interval - since, [state = state_] { state->showWaiting(); });
}
