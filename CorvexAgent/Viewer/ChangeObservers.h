#pragma once
// The change notification of the viewer's observable models (store, discovery, sessions, registry):
// callbacks registered with a token, all called after each change. Used on the owner's thread only
// (the main thread for all of them); a callback may add or remove observers while being called.

#include <functional>
#include <utility>
#include <vector>

class ChangeObservers {
public:
    int add(std::function<void()> observer) {
        observers_.emplace_back(next_, std::move(observer));
        return next_++;
    }
    void remove(int token) {
        std::erase_if(observers_, [&](const auto& o) { return o.first == token; });
    }
    void notify() const {
        const auto copy = observers_;
        for (const auto& o : copy) o.second();
    }

private:
    std::vector<std::pair<int, std::function<void()>>> observers_;
    int next_ = 1;
};
