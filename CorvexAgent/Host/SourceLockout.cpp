#include "CorvexAgent/Host/SourceLockout.h"

#include <algorithm>
#include <cmath>

SourceLockout::Admission SourceLockout::admit(const Source& source, double now) const {
    if (isLocked(source.address, now)) return Admission::locked;
    // A known address is not held back by what its neighbours on the link did.
    const bool known = authenticatedRecently(source.address, now);
    if (source.network && !known && isLocked(*source.network, now)) return Admission::locked;
    if (budgetSpent(now) && !known) return Admission::paused;
    return Admission::admitted;
}

bool SourceLockout::isLocked(const std::string& key, double now) const {
    const auto it = failures_.find(key);
    return it != failures_.end() && it->second.lockUntil > now;
}

void SourceLockout::recordWrongCode(const Source& source, double now) {
    recordFailure(source, now);
    if (authenticated_.erase(source.address) > 0) ++rememberedChanges_;
    while (!wrongCodes_.empty() && wrongCodes_.front() <= now - budgetWindow) wrongCodes_.pop_front();
    // Only the latest `wrongCodeBudget` decide when the window falls below the budget.
    if (wrongCodes_.size() >= size_t(wrongCodeBudget) * 32) wrongCodes_.pop_front();
    wrongCodes_.push_back(now);
    lastWrongSource_ = source.address;
}

void SourceLockout::recordFailure(const Source& source, double now) {
    fail(source.address, failThreshold, now);
    if (source.network) fail(*source.network, networkFailThreshold, now);
    bound(now);
}

void SourceLockout::recordSuccess(const Source& source, double now) {
    failures_.erase(source.address);
    remember(source.address, now);
}

void SourceLockout::remember(const std::string& address, double at) {
    const auto [it, added] = authenticated_.emplace(address, at);
    if (!added) it->second = std::max(it->second, at);
    ++rememberedChanges_;
    if (authenticated_.size() > maxRecentAddresses) {
        auto oldest = std::min_element(authenticated_.begin(), authenticated_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        authenticated_.erase(oldest);
    }
}

bool SourceLockout::beginKeyCheck(const Source& source, double now) {
    const Admission admission = admit(source, now);
    if (admission != Admission::admitted) return false;
    if (!authenticatedRecently(source.address, now) && recentWrongCodes(now) + keyChecksOpen_ >= wrongCodeBudget) {
        return false;
    }
    ++keyChecksOpen_;
    return true;
}

void SourceLockout::endKeyCheck(const Source& source, bool wrongCode, double now) {
    if (keyChecksOpen_ > 0) --keyChecksOpen_;
    if (wrongCode) recordWrongCode(source, now);
}

void SourceLockout::fail(const std::string& key, int threshold, double now) {
    Entry& entry = failures_[key];
    entry.count += 1;
    entry.lastFailure = now;
    if (entry.count >= threshold) {
        // 2, 4, 8, ... 256 s from the threshold on, then the longest lock; the exponent is capped so
        // the power never overflows however long a source keeps failing.
        const int exponent = std::min(entry.count - threshold + 1, 9);
        entry.lockUntil = std::max(entry.lockUntil, now + std::min(longestLock, std::pow(2.0, exponent)));
    }
}

void SourceLockout::bound(double now) {
    if (failures_.size() <= maxEntries) return;
    // A failure is forgotten only once the longest lock has passed since it; should the table still
    // be full of younger ones, the oldest goes first.
    for (auto it = failures_.begin(); it != failures_.end();) {
        const bool spent = it->second.lockUntil <= now && it->second.lastFailure <= now - longestLock;
        it = spent ? failures_.erase(it) : std::next(it);
    }
    while (failures_.size() > maxEntries) {
        failures_.erase(std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        }));
    }
}

int SourceLockout::recentWrongCodes(double now) const {
    const auto first = std::upper_bound(wrongCodes_.begin(), wrongCodes_.end(), now - budgetWindow);
    return int(wrongCodes_.end() - first);
}

std::optional<double> SourceLockout::budgetReopensAt(double now) const {
    if (!budgetSpent(now)) return std::nullopt;
    // The count falls below the budget once the budget-th latest wrong code leaves the window.
    return wrongCodes_[wrongCodes_.size() - size_t(wrongCodeBudget)] + budgetWindow;
}

bool SourceLockout::authenticatedRecently(const std::string& address, double now) const {
    const auto it = authenticated_.find(address);
    return it != authenticated_.end() && it->second > now - recentWindow;
}
