#pragma once
// The host's memory of sessions the local user ended: which control sessions stay refused, and which
// devices need the user's approval before a viewer without a control session identifier may come
// back.
// Lives on the server queue ("corvex.server"), owned by AgentServer and shared with every session;
// in memory only.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

class LocalControlStops {
public:
    enum class Admission { allowed, needsReconnectApproval, endedLocally };
    using Reply = std::function<void(bool approved)>;

    void record(const std::string& deviceID, const std::optional<std::string>& sessionID);
    Admission admission(const std::string& deviceID, const std::optional<std::string>& sessionID) const;
    // A new ticket when the caller must ask the user; nothing when a question for the device is already
    // open (its answer then reaches this newer reply).
    std::optional<std::string> waitForApproval(const std::string& deviceID, Reply reply);
    void resolveApproval(const std::string& deviceID, const std::string& ticket, bool approved);
    // Whether the physical outputs may be switched off for a viewer: only one that names its control
    // session. Every connection of that session may, a reconnect as much as the first: it must find the
    // screens as private as before it lost its connection.
    static bool allowsHardwareBlanking(const std::optional<std::string>& sessionID) { return sessionID.has_value(); }

    // An approved enrolment of a viewer without a control session identifier lifts the reconnect
    // question for its device; the pending reply is dropped without being called.
    void clearLegacyApproval(const std::string& deviceID);

    // Ticket source; random UUID text in the program, replaceable in tests.
    std::function<std::string()> makeTicket;

private:
    struct Pending {
        std::string ticket;
        Reply reply;
    };
    std::map<std::string, std::set<std::string>> endedSessions_;
    std::set<std::string> needsLegacyApproval_;
    std::map<std::string, Pending> pending_;
};
