#include "CorvexAgent/Host/SourceLockout.h"

#include <algorithm>
#include <cmath>

bool SourceLockout::isLocked(const std::string& key, double now) const {
    const auto it = failures_.find(key);
    return it != failures_.end() && it->second.lockUntil > now;
}

void SourceLockout::record(const std::string& key, bool success, double now) {
    if (success) {
        failures_.erase(key);
        return;
    }
    Entry entry = failures_.count(key) ? failures_[key] : Entry{};
    entry.count += 1;
    if (entry.count >= failThreshold) {
        // 2, 4, 8, ... 256 s for the 5th to 12th failure, then 300 s; the exponent is capped so the
        // power never overflows however long a source keeps failing.
        const int exponent = std::min(entry.count - 4, 9);
        entry.lockUntil = now + std::min(300.0, std::pow(2.0, exponent));
    }
    failures_[key] = entry;
    if (failures_.size() > 64) {
        for (auto it = failures_.begin(); it != failures_.end();) {
            it = it->second.lockUntil > now ? std::next(it) : failures_.erase(it);
        }
    }
}
