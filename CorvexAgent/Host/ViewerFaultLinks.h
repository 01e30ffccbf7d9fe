#pragma once
// Links between ended sessions and the fault reports their viewers send afterwards: each ended
// session's link is accepted at most once within 300 s of its end, and each device gets at most one
// accepted report per 10 s. Owned by AgentServer and shared with every session, on the server queue.

#include <deque>
#include <map>
#include <string>

class ViewerFaultLinks {
public:
    struct Link {
        int number = 0;
        std::string device;
        double endedAt = 0;
    };

    void ended(int number, const std::string& device, double now) {
        if (previous_.size() >= kMaxLinks) previous_.pop_front();
        previous_.push_back(Link{number, device, now});
    }

    bool accept(int number, const std::string& device, double now) {
        for (auto it = previous_.begin(); it != previous_.end();) {
            it = now - it->endedAt > 300 ? previous_.erase(it) : std::next(it);
        }
        for (auto it = lastAccepted_.begin(); it != lastAccepted_.end();) {
            it = now - it->second >= 10 ? lastAccepted_.erase(it) : std::next(it);
        }
        if (device.empty() || lastAccepted_.count(device)) return false;
        if (number != 0) {
            auto it = previous_.begin();
            while (it != previous_.end() && !(it->number == number && it->device == device)) ++it;
            if (it == previous_.end()) return false;
            previous_.erase(it);
        }
        lastAccepted_[device] = now;
        return true;
    }

    const std::deque<Link>& links() const { return previous_; }

private:
    static constexpr size_t kMaxLinks = 32;
    std::deque<Link> previous_;
    std::map<std::string, double> lastAccepted_;
};
