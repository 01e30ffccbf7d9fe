#include "CorvexAgent/Common/HostStatus.h"

std::string HostStatus::diagnostic(std::string_view domain, long long code) {
    return std::string(domain) + " " + std::to_string(code);
}

bool HostStatus::isListenFailure() const {
    return key == kPortTakenKey || key == kStartFailedKey || key == kListenerFailedKey;
}
