#include "CorvexAgent/Host/LocalControlStops.h"

#include "Platform/Crypto/Crypto.h"

namespace {

std::string randomTicket() {
    static const char* hex = "0123456789ABCDEF";
    const auto bytes = Crypto::randomBytes(16).value_or(Bytes(16, 0));
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 15]);
    }
    return out;
}

}  // namespace

void LocalControlStops::record(const std::string& deviceID, const std::optional<std::string>& sessionID) {
    if (sessionID) endedSessions_[deviceID].insert(*sessionID);
    needsLegacyApproval_.insert(deviceID);
    pending_.erase(deviceID);
}

LocalControlStops::Admission LocalControlStops::admission(const std::string& deviceID,
                                                          const std::optional<std::string>& sessionID) const {
    if (!sessionID) {
        return needsLegacyApproval_.count(deviceID) ? Admission::needsReconnectApproval : Admission::allowed;
    }
    const auto it = endedSessions_.find(deviceID);
    return it != endedSessions_.end() && it->second.count(*sessionID) ? Admission::endedLocally : Admission::allowed;
}

std::optional<std::string> LocalControlStops::waitForApproval(const std::string& deviceID, Reply reply) {
    if (auto it = pending_.find(deviceID); it != pending_.end()) {
        it->second.reply = std::move(reply);
        return std::nullopt;
    }
    std::string ticket = makeTicket ? makeTicket() : randomTicket();
    pending_[deviceID] = Pending{ticket, std::move(reply)};
    return ticket;
}

void LocalControlStops::resolveApproval(const std::string& deviceID, const std::string& ticket, bool approved) {
    auto it = pending_.find(deviceID);
    if (it == pending_.end() || it->second.ticket != ticket) return;
    Reply reply = std::move(it->second.reply);
    pending_.erase(it);
    if (approved) needsLegacyApproval_.erase(deviceID);
    if (reply) reply(approved);
}

void LocalControlStops::clearLegacyApproval(const std::string& deviceID) {
    needsLegacyApproval_.erase(deviceID);
    pending_.erase(deviceID);
}
