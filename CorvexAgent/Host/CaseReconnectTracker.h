#pragma once
// Whether an authenticated viewer resumed the control session that authenticated just before it.
// Owned by AgentServer, on the server queue.

#include <optional>
#include <string>
#include <utility>

struct CaseReconnectTracker {
    std::optional<std::pair<std::string, std::string>> previous;

    bool authenticated(const std::string& device, const std::optional<std::string>& session) {
        if (device.empty() || !session) {
            previous.reset();
            return false;
        }
        const bool resumed = previous && previous->first == device && previous->second == *session;
        previous = std::make_pair(device, *session);
        return resumed;
    }
};
